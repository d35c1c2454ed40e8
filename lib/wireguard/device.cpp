#include "lib/wireguard/device.hpp"

#include <algorithm>
#include <string>

namespace burrow::wg {

WallClock& Device::default_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

Device::Device(DeviceLog& log, Random& random, WallClock& wall)
    : log_(log), random_(random), jitter_(random.u64()), wall_(wall) {}

Device::~Device() {
  // Keypairs report their retirement to this device, so they go while it is whole.
  for (auto& p : peers_) p->keypairs.clear();
}

void Device::up(Instant now) {
  if (up_) return;
  up_ = true;
  log_.verbose("device up");
  for (auto& p : peers_) start_peer(*p, now);
}

void Device::down() {
  if (!up_) return;
  up_ = false;
  for (auto& p : peers_) stop_peer(*p);
  log_.verbose("device down");
}

std::optional<Datagram> Device::take_outbound() {
  std::optional<Outbound> next = take_outbound_unsealed();
  if (!next) return std::nullopt;
  next->seal(0);
  return std::move(next->datagram);
}

std::optional<Outbound> Device::take_outbound_unsealed() {
  if (outbound_.empty()) return std::nullopt;
  return outbound_.pop_front();
}

std::optional<Packet> Device::take_inbound() {
  if (inbound_.empty()) return std::nullopt;
  return inbound_.pop_front();
}

Instant Device::next_deadline() const {
  Instant t = kNever;
  if (!up_) return t;
  for (const auto& p : peers_) {
    t = std::min(t, p->timers.earliest());
    for (Keypair* k : {p->keypairs.previous(), p->keypairs.current(), p->keypairs.next()}) {
      if (k != nullptr && !k->expiry_logged) t = std::min(t, k->created + kRejectAfterTime);
    }
  }
  return t;
}

void Device::on_timer(Instant now) {
  if (!up_) return;
  for (auto& p : peers_) {
    log_expired_keypairs(*p, now);
    run_timers(*p, now);
  }
}

std::optional<Key> Device::public_key() const {
  if (!identity_) return std::nullopt;
  return identity_->public_key;
}

std::vector<PeerInfo> Device::peers() const {
  std::vector<PeerInfo> out;
  for (const auto& p : peers_) {
    out.push_back(PeerInfo{p->public_key, p->endpoint, p->last_handshake, p->rx_bytes, p->tx_bytes,
                           p->persistent_keepalive_seconds, allowed_ips_.prefixes_of(p.get()),
                           p->has_preshared_key});
  }
  return out;
}

uint32_t Device::new_index(Peer& peer) {
  for (;;) {
    uint32_t index = random_.u32();
    if (indices_.emplace(index, IndexEntry{&peer, nullptr}).second) return index;
  }
}

void Device::retire_handshake_index(Peer& peer) {
  if (!peer.handshake_index) return;
  auto it = indices_.find(*peer.handshake_index);
  if (it != indices_.end() && it->second.keypair == nullptr) indices_.erase(it);
  peer.handshake_index.reset();
}

void Device::retire(const Keypair& keypair) {
  auto it = indices_.find(keypair.local_index);
  if (it != indices_.end() && it->second.keypair == &keypair) indices_.erase(it);
}

void Device::verbose(const Peer& peer, const std::string& what) {
  log_.verbose("peer " + std::to_string(peer.serial) + ": " + what);
}

}  // namespace burrow::wg
