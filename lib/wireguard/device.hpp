#pragma once

// The WireGuard device as a pure state machine: IP packets from the stack and datagrams
// from the host go in with the current time; datagrams to send, IP packets for the stack
// and the time at which it wants on_timer() come out. It does no I/O and reads no clock.
//
// Its directions are those of every packet seam (lib/base/packet_device.hpp): outbound
// is an IP packet put in and a sealed datagram taken out, toward the peer; inbound is a
// datagram put in and an opened IP packet taken out, toward the stack.

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/counters.hpp"
#include "lib/base/datagram.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/base/random.hpp"
#include "lib/wireguard/allowed_ips.hpp"
#include "lib/wireguard/config.hpp"
#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/device_log.hpp"
#include "lib/wireguard/handshake_limits.hpp"
#include "lib/wireguard/keypair.hpp"
#include "lib/wireguard/noise.hpp"
#include "lib/wireguard/peer.hpp"
#include "lib/wireguard/ring_queue.hpp"

namespace burrow::wg {

// What a peer looks like from outside, for "get" and tests. No keys but the public one.
struct PeerInfo {
  Key public_key;
  std::optional<AddrPort> endpoint;
  std::optional<WallTime> last_handshake;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint16_t persistent_keepalive_seconds = 0;
  std::vector<IpPrefix> allowed_ips;
  bool has_preshared_key = false;
};

// Why packets were dropped, one count per reason.
#define BURROW_WG_DROP_REASONS(X)                                              \
  X(no_route)          /* no peer's allowed IPs hold the destination */        \
  X(no_endpoint)       /* the peer has no address to send to */                \
  X(staged_overflow)   /* the staged queue was full; the oldest went */        \
  X(malformed)         /* not a WireGuard message, or a bad inner packet */    \
  X(unknown_index)     /* no session or handshake has that receiver index */   \
  X(bad_mac)           /* mac1 wrong */                                        \
  X(handshake_refused) /* failed to open, replayed, flooded or rate limited */ \
  X(bad_tag)           /* data that did not decrypt */                         \
  X(replayed)          /* a counter seen before or too old */                  \
  X(expired_key)       /* data on a session past its time or message limit */  \
  X(wrong_source)      /* inner source outside the sender's allowed IPs */     \
  X(down)              /* the device was down */                               \
  X(gave_up)           /* staged packets dropped when a handshake gave up */   \
  X(no_private_key)    /* a handshake message arrived before we had a key */

BURROW_REASONS(Drop, BURROW_WG_DROP_REASONS)

using DropCounters = Counters<Drop>;

// A datagram to send, and the key it waits to be sealed with (null: ready as it is).
struct Outbound {
  Datagram datagram;
  std::shared_ptr<const crypto::TransportKey> seal_with;

  // Seals it in place with context `slot` of its key: on any thread, one slot per thread.
  void seal(unsigned slot);
  // Before seal(), the packet that goes inside, with its padding; empty for a handshake
  // message or a keepalive.
  Bytes inner() const;
};

// Where a received data message stands: only an authentic one may count.
enum class Opened : uint8_t { not_yet, authentic, forged };

// A data message from the host, and the key it waits to be opened with.
struct Inbound {
  Packet datagram;
  AddrPort from;
  std::shared_ptr<const crypto::TransportKey> open_with;
  Opened opened = Opened::not_yet;  // set by open()
  // The message where it was received, when it was not copied out: `datagram` is empty
  // until open() writes it there, opened. `received_in`, if set, keeps those bytes alive
  // until then; open() lets go of it.
  Bytes received;
  std::shared_ptr<const void> received_in;

  // The message, wherever it is until opened.
  Bytes message() const { return received.empty() ? datagram.bytes() : received; }
  // Opens it with context `slot` of its key: on any thread, one slot per thread.
  void open(unsigned slot);
};

class Device final : private KeypairRetirer {
 public:
  Device(DeviceLog& log, Random& random, WallClock& wall = default_wall_clock());
  ~Device() override;
  Device(const Device&) = delete;

  // Applies parsed "set" operations in order; then, if the text had a bad line, logs its
  // error and returns it. A peer configured while the device is up is started at the end.
  Status apply(const ParsedConfig& config, Instant now);

  void up(Instant now);
  // Stops every peer: sessions wiped, staged packets dropped, timers off.
  void down();
  bool is_up() const { return up_; }
  void set_mtu(size_t mtu) { mtu_ = mtu; }

  // An IP packet from the stack, for the peer that owns its destination: framed and
  // counted at once (sealed in place when it is taken), or staged if that peer has no
  // session yet.
  void put_outbound(Packet ip_packet, Instant now);
  // A UDP datagram from the host.
  void put_inbound(Packet datagram, const AddrPort& from, Instant now);
  // The same, except that a data message for a live session comes back unopened, so
  // that its owner can open it on another thread and give it back with put_opened().
  std::optional<Inbound> put_inbound_unopened(Packet datagram, const AddrPort& from, Instant now);
  // The same for a datagram left where it was received: a data message is not copied, and
  // comes back pointing at `datagram`, which must outlive its open().
  std::optional<Inbound> put_inbound_unopened(Bytes datagram, const AddrPort& from, Instant now);
  // A data message from put_inbound_unopened(), opened or found forged. Only now does it
  // count: its counter is checked against replays, and its session may be gone by now.
  void put_opened(Inbound inbound, Instant now);

  // The oldest datagram to send to a peer's endpoint, sealed here.
  std::optional<Datagram> take_outbound();
  // The same with a data message not sealed yet, so that its owner can seal it on
  // another thread: everything else about it is final, its counter too.
  std::optional<Outbound> take_outbound_unsealed();
  // The oldest IP packet opened for the stack.
  std::optional<Packet> take_inbound();
  // When on_timer() should next be called (kNever when nothing is pending).
  Instant next_deadline() const;
  void on_timer(Instant now);

  // Settings the host transport needs.
  uint16_t listen_port() const { return listen_port_; }
  uint32_t fwmark() const { return fwmark_; }
  std::optional<Key> public_key() const;
  std::vector<PeerInfo> peers() const;
  const DropCounters& drops() const { return drops_; }
  // Handshakes completed, as initiator or as responder, since the device was made: a
  // change tells the owner that a session (re)started.
  uint64_t handshakes_completed() const { return handshakes_completed_; }

  static WallClock& default_wall_clock();

 private:
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null while the index names a handshake
  };
  struct Section;

  // Configuration (device_config.cpp).
  void set_private_key(const Secret<32>& key);
  void apply_op(const ConfigOp& op, Section& section, Instant now);
  void finish_section(Section& section, Instant now);
  Peer* find_peer(const Key& key) const;
  Peer& add_peer(const Key& key);
  void remove_peer(Peer* peer);
  void start_peer(Peer& peer, Instant now);
  void stop_peer(Peer& peer);

  // Sending (device_send.cpp).
  void stage(Peer& peer, Packet packet);
  void send_staged(Peer& peer, Instant now);
  void seal_and_send(Peer& peer, Keypair& keypair, Packet packet);
  void send_keepalive(Peer& peer, Instant now);
  void start_handshake(Peer& peer, Instant now, bool retry);
  void send_initiation(Peer& peer, Instant now);
  void send_response(Peer& peer, Instant now);
  void send_datagram(Peer& peer, Packet bytes,
                     std::shared_ptr<const crypto::TransportKey> seal_with = nullptr);
  void keep_key_fresh_after_send(Peer& peer, Instant now);

  // Receiving (device_receive.cpp).
  void receive_initiation(Packet& datagram, const AddrPort& from, Instant now);
  void receive_response(Packet& datagram, const AddrPort& from, Instant now);
  void receive_cookie_reply(const Packet& datagram, Instant now);
  // The key that opens a data message, if its session lives and may still receive.
  std::shared_ptr<const crypto::TransportKey> receive_key(Bytes data_message, Instant now);
  bool admit_handshake(Bytes msg, const AddrPort& from, Instant now);
  void deliver_inner(Peer& peer, Packet packet);
  void set_endpoint(Peer& peer, const AddrPort& from);
  void begin_session(Peer& peer, Instant now);

  // Timers (device_timers.cpp).
  void on_handshake_initiated(Peer& peer, Instant now);
  void on_authenticated_sent(Peer& peer);
  void on_authenticated_received(Peer& peer);
  void on_traversal(Peer& peer, Instant now);
  void on_data_sent(Peer& peer, Instant now);
  void on_data_received(Peer& peer, Instant now);
  void on_session_derived(Peer& peer, Instant now);
  void on_handshake_complete(Peer& peer);
  void run_timers(Peer& peer, Instant now);
  void log_expired_keypairs(Peer& peer, Instant now);
  Instant jittered(Instant t);

  // Indices.
  uint32_t new_index(Peer& peer);
  void retire_handshake_index(Peer& peer);
  void retire(const Keypair& keypair) override;

  void verbose(const Peer& peer, const std::string& what);

  DeviceLog& log_;
  Random& random_;
  // Timer jitter only spreads handshakes out: it needs no system randomness per timer, and
  // drawing it there cost a system call on every re-arm, several hundred a second under
  // load. Seeded once from random_.
  SeededRandom jitter_;
  WallClock& wall_;
  std::unique_ptr<Identity> identity_;
  CookieChecker cookie_checker_;
  LoadMeter load_;
  SourceRateLimiter source_limiter_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  bool up_ = false;
  size_t mtu_ = kTunnelMtu;

  std::vector<std::unique_ptr<Peer>> peers_;
  AllowedIps allowed_ips_;
  std::unordered_map<uint32_t, IndexEntry> indices_;
  uint64_t next_peer_serial_ = 1;
  uint64_t next_keypair_serial_ = 1;

  RingQueue<Outbound> outbound_;
  RingQueue<Packet> inbound_;
  DropCounters drops_;
  uint64_t handshakes_completed_ = 0;
};

}  // namespace burrow::wg
