// Applying "set" operations to the device.

#include <algorithm>
#include <string>
#include <type_traits>

#include "lib/wireguard/device.hpp"

namespace burrow::wg {

// The peer section that the operations after a public_key line apply to.
struct Device::Section {
  Peer* peer = nullptr;
  // The section changes nothing: our own key, a removed peer, or update_only on a peer
  // that did not exist.
  bool dummy = false;
  bool created = false;
  bool keepalive_turned_on = false;
};

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool all_zero(const Secret<32>& key) {
  return std::all_of(key.array().begin(), key.array().end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

Status Device::apply(const ParsedConfig& config, Instant now) {
  Section section;
  for (const ConfigOp& op : config.ops) {
    if (const auto* v = std::get_if<op::PeerProtocolVersion>(&op); v && v->version != 1) {
      std::string text = "IPC error -22: invalid protocol version: " + std::to_string(v->version);
      log_.error(text);
      return fail(text);
    }
    apply_op(op, section, now);
  }
  if (config.error) {
    // The section of the bad line stays as far as it got, but is not started.
    log_.error(config.error->text);
    return std::unexpected(*config.error);
  }
  finish_section(section, now);
  return {};
}

void Device::apply_op(const ConfigOp& any, Section& s, Instant now) {
  Peer* peer = s.dummy ? nullptr : s.peer;
  std::visit(Overloaded{
                 [&](const op::PrivateKey& o) {
                   set_private_key(o.key);
                   // The key may have removed the peer of the open section (it had our key).
                   if (s.peer && std::none_of(peers_.begin(), peers_.end(),
                                              [&](const auto& p) { return p.get() == s.peer; })) {
                     s.peer = nullptr;
                     s.dummy = true;
                   }
                 },
                 [&](const op::ListenPort& o) { listen_port_ = o.port; },
                 [&](const op::Fwmark& o) { fwmark_ = o.mark; },
                 [&](const op::ReplacePeers&) {
                   while (!peers_.empty()) remove_peer(peers_.back().get());
                   s = Section{};
                 },
                 [&](const op::PeerSelect& o) {
                   finish_section(s, now);
                   s = Section{};
                   if (identity_ && o.key == identity_->public_key) {
                     s.dummy = true;
                     return;
                   }
                   s.peer = find_peer(o.key);
                   if (s.peer == nullptr) {
                     s.peer = &add_peer(o.key);
                     s.created = true;
                   }
                 },
                 [&](const op::PeerRemove&) {
                   if (peer) remove_peer(peer);
                   s.dummy = true;
                 },
                 [&](const op::PeerUpdateOnly&) {
                   if (peer && s.created) {
                     remove_peer(peer);
                     s.dummy = true;
                   }
                 },
                 [&](const op::PeerPresharedKey& o) {
                   if (!peer) return;
                   peer->handshake.set_preshared_key(o.key);
                   peer->has_preshared_key = !all_zero(o.key);
                 },
                 [&](const op::PeerEndpoint& o) {
                   if (peer) peer->endpoint = o.endpoint;
                 },
                 [&](const op::PeerPersistentKeepalive& o) {
                   if (!peer) return;
                   s.keepalive_turned_on =
                       peer->persistent_keepalive_seconds == 0 && o.seconds != 0;
                   peer->persistent_keepalive_seconds = o.seconds;
                   if (o.seconds == 0) peer->timers.persistent_keepalive = kNever;
                 },
                 [&](const op::PeerReplaceAllowedIps&) {
                   if (peer) allowed_ips_.remove_peer(peer);
                 },
                 [&](const op::PeerAllowedIp& o) {
                   if (peer) allowed_ips_.insert(o.prefix.masked(), peer);
                 },
                 [&](const op::PeerProtocolVersion&) {},
             },
             any);
}

// A configured peer of a running device starts now; a keepalive interval switched on
// sends its first keepalive at once.
void Device::finish_section(Section& s, Instant now) {
  if (s.dummy || s.peer == nullptr || !up_) return;
  if (!s.peer->started) {
    start_peer(*s.peer, now);
  } else if (s.keepalive_turned_on) {
    send_keepalive(*s.peer, now);
  }
}

void Device::set_private_key(const Secret<32>& key) {
  if (all_zero(key)) {
    identity_.reset();
  } else {
    auto next = std::make_unique<Identity>(key);
    if (identity_ && identity_->public_key == next->public_key) return;
    identity_ = std::move(next);
    // A peer with our own key would be talking to ourselves.
    if (Peer* self = find_peer(identity_->public_key)) remove_peer(self);
    cookie_checker_.set_public_key(identity_->public_key);
  }
  for (auto& p : peers_) {
    p->keypairs.clear();
    retire_handshake_index(*p);
    p->handshake.set_identity(identity_.get());
  }
}

Peer* Device::find_peer(const Key& key) const {
  for (const auto& p : peers_) {
    if (p->public_key == key) return p.get();
  }
  return nullptr;
}

Peer& Device::add_peer(const Key& key) {
  KeypairRetirer& retirer = *this;
  peers_.push_back(std::make_unique<Peer>(key, next_peer_serial_++, retirer));
  Peer& peer = *peers_.back();
  peer.handshake.set_identity(identity_.get());
  verbose(peer, "added");
  return peer;
}

void Device::remove_peer(Peer* peer) {
  stop_peer(*peer);
  allowed_ips_.remove_peer(peer);
  verbose(*peer, "removed");
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
}

void Device::start_peer(Peer& peer, Instant now) {
  if (peer.started) return;
  peer.started = true;
  verbose(peer, "started");
  // A peer with a keepalive interval announces itself at once; with no session yet that
  // first keepalive starts the handshake.
  if (peer.persistent_keepalive_seconds != 0) send_keepalive(peer, now);
}

void Device::stop_peer(Peer& peer) {
  if (peer.started) verbose(peer, "stopped");
  peer.started = false;
  peer.timers = PeerTimers{};
  peer.staged.clear();
  peer.keypairs.clear();
  peer.handshake.clear();
  retire_handshake_index(peer);
}

}  // namespace burrow::wg
