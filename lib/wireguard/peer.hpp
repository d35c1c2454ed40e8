#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/crypto/tai64n.hpp"
#include "lib/wireguard/keypair.hpp"
#include "lib/wireguard/noise.hpp"
#include "lib/wireguard/ring_queue.hpp"

namespace burrow::wg {

// The five timers of a peer, as deadlines on the device's clock (kNever when idle).
struct PeerTimers {
  Instant retransmit_handshake = kNever;  // an initiation got no response
  Instant send_keepalive = kNever;        // data arrived and nothing went back
  Instant new_handshake = kNever;         // data went out and nothing came back
  Instant zero_keys = kNever;             // no session was made for a long time
  Instant persistent_keepalive = kNever;  // the configured keepalive interval passed

  bool need_another_keepalive = false;
  int handshake_attempts = 0;
  bool sent_lastminute_handshake = false;

  Instant earliest() const {
    return std::min(
        {retransmit_handshake, send_keepalive, new_handshake, zero_keys, persistent_keepalive});
  }
};

// Everything the device keeps about one peer.
class Peer {
 public:
  Peer(const Key& public_key, uint64_t serial, KeypairRetirer& retirer)
      : public_key(public_key), serial(serial), handshake(public_key), keypairs(retirer) {
    cookies.set_peer_public_key(public_key);
  }

  const Key public_key;
  const uint64_t serial;  // names the peer in log lines, which never show keys
  Handshake handshake;
  std::optional<uint32_t> handshake_index;  // our index of the handshake under way
  CookieSender cookies;
  Keypairs keypairs;

  std::optional<AddrPort> endpoint;
  uint16_t persistent_keepalive_seconds = 0;
  bool has_preshared_key = false;
  bool started = false;

  RingQueue<Packet> staged;  // waiting for a session, oldest first
  std::optional<Instant> last_handshake_sent;
  crypto::Tai64n last_timestamp_sent{};
  PeerTimers timers;

  std::optional<WallTime> last_handshake;  // when the latest session was confirmed
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

}  // namespace burrow::wg
