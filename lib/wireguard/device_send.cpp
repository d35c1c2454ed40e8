// The sending half of the device: sealing data, keepalives and handshake messages.

#include <algorithm>
#include <cstring>

#include "lib/wireguard/device.hpp"
#include "lib/wireguard/inner_packet.hpp"

namespace burrow::wg {
namespace {

// Zero bytes that round a packet up to a multiple of 16, never past the MTU, so the
// length of what is inside leaks less.
size_t padding_for(size_t len, size_t mtu) {
  size_t tail = (mtu != 0 && len > mtu) ? len % mtu : len;
  size_t target = (tail + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu != 0) target = std::min(target, mtu);
  return target > tail ? target - tail : 0;
}

// The next label after `t`, for a wall clock that did not move on (or went back).
void bump(crypto::Tai64n& t) {
  for (size_t i = t.size(); i-- > 0;) {
    if (++t[i] != 0) break;
  }
}

}  // namespace

void Device::put_outbound(Packet packet, Instant now) {
  if (!up_) {
    drops_.add(Drop::down);
    return;
  }
  auto inner = parse_inner(packet.bytes());
  if (!inner) {
    drops_.add(Drop::malformed);
    return;
  }
  Peer* peer = allowed_ips_.lookup(inner->destination);
  if (peer == nullptr) {
    drops_.add(Drop::no_route);
    return;
  }
  if (!peer->endpoint) {
    drops_.add(Drop::no_endpoint);
    return;
  }
  stage(*peer, std::move(packet));
  send_staged(*peer, now);
}

void Device::stage(Peer& peer, Packet packet) {
  if (peer.staged.size() >= kMaxStagedPackets) {
    peer.staged.pop_front();
    drops_.add(Drop::staged_overflow);
  }
  peer.staged.push_back(std::move(packet));
}

// Sends what is staged on the current session, or asks for a handshake when there is no
// session to send on; the packets then wait for it.
void Device::send_staged(Peer& peer, Instant now) {
  if (peer.staged.empty()) return;
  Keypair* keypair = peer.keypairs.current();
  if (keypair == nullptr || !keypair->can_send(now)) {
    start_handshake(peer, now, false);
    return;
  }
  bool sent_data = false;
  while (!peer.staged.empty() && keypair->send_counter < kRejectAfterMessages) {
    Packet p = peer.staged.pop_front();
    sent_data |= !p.empty();
    seal_and_send(peer, *keypair, std::move(p));
  }
  on_traversal(peer, now);
  on_authenticated_sent(peer);
  if (sent_data) on_data_sent(peer, now);
  if (keypair->send_counter >= kRejectAfterMessages) {
    keypair->sending = false;  // the rest waits for a new session
    start_handshake(peer, now, false);
  }
  keep_key_fresh_after_send(peer, now);
}

void Device::seal_and_send(Peer& peer, Keypair& keypair, Packet packet) {
  const size_t len = packet.size();
  const size_t padding = padding_for(len, mtu_);
  if (packet.headroom() < kDataHeaderSize || packet.tailroom() < padding + kTagSize) {
    Packet roomy(len);  // a buffer not made with the usual room: copy it once
    roomy.append(packet.bytes());
    packet = std::move(roomy);
  }
  if (len == 0) verbose(peer, "keepalive sent");
  std::memset(packet.push_back(padding), 0, padding);
  const uint64_t counter = keypair.send_counter++;
  uint8_t* header = packet.push_front(kDataHeaderSize);
  store_le32(header, uint32_t(MessageType::data));
  store_le32(header + data::kReceiver, keypair.remote_index);
  store_le64(header + data::kCounter, counter);
  packet.push_back(kTagSize);  // the tag's room; seal() writes it
  send_datagram(peer, std::move(packet), keypair.send);
}

void Device::send_datagram(Peer& peer, Packet bytes,
                           std::shared_ptr<const crypto::TransportKey> seal_with) {
  if (!peer.endpoint) return;
  peer.tx_bytes += bytes.size();
  outbound_.push_back(Outbound{Datagram{std::move(bytes), *peer.endpoint}, std::move(seal_with)});
}

void Outbound::seal(unsigned slot) {
  if (!seal_with) return;
  Packet& p = datagram.bytes;
  seal_with->seal_in_place(p.data() + kDataHeaderSize, p.size() - kDataHeaderSize - kTagSize,
                           load_le64(p.data() + data::kCounter), slot);
  seal_with.reset();
}

Bytes Outbound::inner() const {
  if (!seal_with) return {};
  const Packet& p = datagram.bytes;
  return Bytes(p.data() + kDataHeaderSize, p.size() - kDataHeaderSize - kTagSize);
}

// A keepalive is only made when nothing else waits: staged data serves as well.
void Device::send_keepalive(Peer& peer, Instant now) {
  if (peer.staged.empty()) stage(peer, Packet(0));
  send_staged(peer, now);
}

// Every trigger of a handshake comes here: at most one initiation per REKEY_TIMEOUT. A
// request that comes too soon is put off, not forgotten: otherwise packets staged right
// after a handshake (say, when the keys were changed) would wait for the next trigger.
void Device::start_handshake(Peer& peer, Instant now, bool retry) {
  if (!retry) peer.timers.handshake_attempts = 0;
  if (peer.last_handshake_sent && now - *peer.last_handshake_sent < kRekeyTimeout) {
    if (peer.timers.retransmit_handshake == kNever) {
      peer.timers.retransmit_handshake = *peer.last_handshake_sent + kRekeyTimeout;
    }
    return;
  }
  send_initiation(peer, now);
}

void Device::send_initiation(Peer& peer, Instant now) {
  retire_handshake_index(peer);
  const uint32_t index = new_index(peer);
  crypto::Tai64n timestamp = crypto::tai64n(wall_.now());
  if (timestamp <= peer.last_timestamp_sent) {
    timestamp = peer.last_timestamp_sent;
    bump(timestamp);
  }
  Packet msg(kInitiationSize);
  std::span<uint8_t, kInitiationSize> bytes(msg.push_back(kInitiationSize), kInitiationSize);
  if (!peer.handshake.create_initiation(bytes, index, timestamp, random_)) {
    indices_.erase(index);  // no private key, or a peer key that cannot agree a secret
    return;
  }
  peer.handshake_index = index;
  peer.last_timestamp_sent = timestamp;
  peer.last_handshake_sent = now;
  peer.cookies.add_macs(bytes, now);
  verbose(peer, "handshake initiation sent");
  on_traversal(peer, now);
  on_authenticated_sent(peer);
  send_datagram(peer, std::move(msg));
  on_handshake_initiated(peer, now);
}

void Device::send_response(Peer& peer, Instant now) {
  retire_handshake_index(peer);
  const uint32_t index = new_index(peer);
  Packet msg(kResponseSize);
  std::span<uint8_t, kResponseSize> bytes(msg.push_back(kResponseSize), kResponseSize);
  if (!peer.handshake.create_response(bytes, index, random_)) {
    indices_.erase(index);
    return;
  }
  peer.handshake_index = index;
  peer.cookies.add_macs(bytes, now);
  // Our own initiations wait a REKEY_TIMEOUT too, so crossing handshakes settle.
  peer.last_handshake_sent = now;
  verbose(peer, "handshake response sent");
  begin_session(peer, now);
  on_traversal(peer, now);
  on_authenticated_sent(peer);
  send_datagram(peer, std::move(msg));
}

// Derives the session of a finished handshake; the handshake's index now names it.
void Device::begin_session(Peer& peer, Instant now) {
  auto keys = peer.handshake.derive_keys();
  if (!keys) return;
  auto keypair = std::make_unique<Keypair>(*keys, now, next_keypair_serial_++);
  indices_[keypair->local_index] = IndexEntry{&peer, keypair.get()};
  peer.handshake_index.reset();
  verbose(peer, "keypair " + std::to_string(keypair->serial) + " in use");
  peer.keypairs.add(std::move(keypair));
  on_session_derived(peer, now);
}

void Device::keep_key_fresh_after_send(Peer& peer, Instant now) {
  const Keypair* k = peer.keypairs.current();
  if (k != nullptr && k->wants_rekey_after_send(now)) start_handshake(peer, now, false);
}

}  // namespace burrow::wg
