// The per-peer timers, armed by named events and run from on_timer().

#include "lib/wireguard/device.hpp"

namespace burrow::wg {

Instant Device::jittered(Instant t) {
  return t + std::chrono::milliseconds(jitter_.below(uint32_t(kRekeyJitterMax.count()) + 1));
}

void Device::on_handshake_initiated(Peer& peer, Instant now) {
  peer.timers.retransmit_handshake = jittered(now + kRekeyTimeout);
}

void Device::on_authenticated_sent(Peer& peer) {
  peer.timers.send_keepalive = kNever;
}

void Device::on_authenticated_received(Peer& peer) {
  peer.timers.new_handshake = kNever;
}

void Device::on_traversal(Peer& peer, Instant now) {
  if (peer.persistent_keepalive_seconds != 0) {
    peer.timers.persistent_keepalive =
        now + std::chrono::seconds(peer.persistent_keepalive_seconds);
  }
}

void Device::on_data_sent(Peer& peer, Instant now) {
  if (peer.timers.new_handshake == kNever) {
    peer.timers.new_handshake = jittered(now + kKeepaliveTimeout + kRekeyTimeout);
  }
}

void Device::on_data_received(Peer& peer, Instant now) {
  if (peer.timers.send_keepalive == kNever) {
    peer.timers.send_keepalive = now + kKeepaliveTimeout;
  } else {
    peer.timers.need_another_keepalive = true;
  }
}

void Device::on_session_derived(Peer& peer, Instant now) {
  peer.timers.zero_keys = now + kZeroKeysAfter;
}

void Device::on_handshake_complete(Peer& peer) {
  peer.timers.retransmit_handshake = kNever;
  peer.timers.handshake_attempts = 0;
  peer.timers.sent_lastminute_handshake = false;
  ++handshakes_completed_;
  peer.last_handshake = wall_.now();
  verbose(peer, "handshake complete");
}

void Device::run_timers(Peer& peer, Instant now) {
  PeerTimers& t = peer.timers;
  if (t.retransmit_handshake <= now) {
    t.retransmit_handshake = kNever;
    if (t.handshake_attempts > kMaxHandshakeAttempts) {
      verbose(peer, "no handshake after " + std::to_string(t.handshake_attempts + 1) +
                        " tries; giving up and dropping queued packets");
      t.send_keepalive = kNever;
      drops_.add(Drop::gave_up, peer.staged.size());
      peer.staged.clear();
      if (t.zero_keys == kNever) t.zero_keys = now + kZeroKeysAfter;
    } else {
      ++t.handshake_attempts;
      verbose(peer, "no handshake response within 5 s; trying again (try " +
                        std::to_string(t.handshake_attempts + 1) + ")");
      start_handshake(peer, now, true);
    }
  }
  if (t.send_keepalive <= now) {
    t.send_keepalive = kNever;
    send_keepalive(peer, now);
    if (t.need_another_keepalive) {
      t.need_another_keepalive = false;
      t.send_keepalive = now + kKeepaliveTimeout;
    }
  }
  if (t.new_handshake <= now) {
    t.new_handshake = kNever;
    verbose(peer, "nothing heard back for 15 s; starting a new handshake");
    start_handshake(peer, now, false);
  }
  if (t.zero_keys <= now) {
    t.zero_keys = kNever;
    verbose(peer, "no new keys for 540 s; wiping every key");
    peer.keypairs.clear();
    peer.handshake.clear();
    retire_handshake_index(peer);
  }
  if (t.persistent_keepalive <= now) {
    t.persistent_keepalive = kNever;
    if (peer.persistent_keepalive_seconds != 0) send_keepalive(peer, now);
  }
}

void Device::log_expired_keypairs(Peer& peer, Instant now) {
  for (Keypair* k : {peer.keypairs.previous(), peer.keypairs.current(), peer.keypairs.next()}) {
    if (k != nullptr && !k->expiry_logged && now - k->created >= kRejectAfterTime) {
      k->expiry_logged = true;
      verbose(peer, "keypair " + std::to_string(k->serial) + " expired");
    }
  }
}

}  // namespace burrow::wg
