#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/icmp_error_sender.hpp"
#include "lib/netstack/ip/reassembly.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/drop.hpp"
#include "lib/netstack/wire/icmp.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::net {

// What the IP layer counts besides its drops: packets in, datagrams delivered and sent,
// and the ICMP it answered. For diagnostics and tests.
#define BURROW_IP_EVENTS(X)                                                        \
  X(received)    /* packets handed in */                                           \
  X(delivered)   /* datagrams handed to a transport */                             \
  X(reassembled) /* of them, put together from fragments */                        \
  X(sent)        /* packets queued for the tunnel, fragments counted one by one */ \
  X(fragmented)  /* datagrams that had to be split */                              \
  X(echo_replies)                                                                  \
  X(icmp_errors_sent)                                                              \
  X(icmp_errors_limited)

BURROW_REASONS(IpEvent, BURROW_IP_EVENTS)

using IpCounters = Counters<IpEvent>;

// The IP layer of one point-to-point interface with one local address (a /32 or a /128),
// a default route for that address's family through the interface, and no neighbours to
// find. Packets for any other address are dropped: a host forwards nothing. It answers
// echo requests itself and hands everything else to the transport of its protocol.
class IpLayer final : public IpSender, public IcmpErrorSender {
 public:
  static constexpr size_t kMaxQueuedOutbound = 8192;

  // `time` is the stack's, read for sends (which carry none).
  IpLayer(const IpAddress& local, size_t mtu, Random& random, const Timekeeper& time);

  // The transport for protocol 6 (TCP) or 17 (UDP); for 1 (ICMP), the consumer of ICMPv4
  // echo replies (the echo sockets). nullptr detaches.
  void attach(uint8_t protocol, Transport* transport) { transports_[protocol] = transport; }
  const IpAddress& local() const { return local_; }
  bool owns(const IpAddress& a) const;
  // Whether a packet to `dst` can leave: the one default route is for our own family.
  bool routes(const IpAddress& dst) const;

  // The device side, in the words of PacketDevice: one inbound packet from the tunnel.
  void put_inbound(Bytes packet, Instant now);
  // Whether every inbound packet comes authenticated by the link (IpInfo).
  void set_link_authenticated(bool on) { link_authenticated_ = on; }

  void send(const IpAddress& src, const IpAddress& dst, uint8_t protocol, Packet segment) override;
  size_t mtu() const override { return mtu_; }
  void send_port_unreachable(const IpInfo& ip, Bytes segment, Instant now) override;

  // The oldest outbound packet, waiting to go into the tunnel.
  std::optional<Packet> take_outbound();
  bool has_outbound() const { return !outbound_.empty(); }
  // Called each time the outbound queue goes from empty to non-empty.
  void on_outbound(std::function<void()> callback) { on_outbound_ = std::move(callback); }

  Instant next_deadline() const;
  void on_timer(Instant now);

  const DropCounters& drops() const { return drops_; }
  DropCounters& drops() { return drops_; }
  const IpCounters& counters() const { return counters_; }

 private:
  void input4(Bytes packet, Instant now);
  void input6(Bytes packet, Instant now);
  void deliver(const IpInfo& info, Bytes segment, Instant now);
  void icmp4_input(const IpInfo& info, Bytes message, Instant now);
  void icmp6_input(const IpInfo& info, Bytes message, Instant now);
  void icmp_error4(const IcmpView& icmp, Instant now);
  void icmp_error6(const IcmpView& icmp, Instant now);
  void hand_error(IcmpError error, Bytes transport_header, Instant now);
  void echo_reply(const IpInfo& info, Bytes request, uint8_t reply_type);
  // Sends an ICMP error about a datagram that arrived as `ip` with `segment` at its
  // transport header, quoting its start, when the rate limit allows.
  void send_error(const IpInfo& ip, uint8_t type, uint8_t code, uint32_t rest, Bytes segment,
                  Instant now);
  // ICMPv6 Parameter Problem about `packet`, quoted as it came (RFC 4443 3.4).
  void parameter_problem(const Ipv6View& packet, uint8_t code, uint32_t pointer, Instant now);
  // Sends an error to `to` from `from`, quoting `head` then `tail` as far as they fit.
  void emit_error(const IpAddress& to, const IpAddress& from, uint8_t type, uint8_t code,
                  uint32_t rest, Bytes head, Bytes tail, Instant now);
  bool error_allowed(Instant now);
  void enqueue(Packet packet);
  // IPv6 routers do not fragment: a Packet Too Big lowers what we send to that peer for a
  // while (RFC 8201). TCP sizes its own segments from the same report.
  void note_path_mtu(const IpAddress& dst, uint32_t mtu, Instant now);
  size_t path_mtu(const IpAddress& dst) const;

  IpAddress local_;
  bool link_authenticated_ = false;
  size_t mtu_;
  Random& random_;
  const Timekeeper& time_;
  uint16_t next_id4_;
  std::array<Transport*, 256> transports_{};
  FragmentReassembler reassembly4_;
  FragmentReassembler reassembly6_;
  struct PathMtu {
    size_t mtu;
    Instant expires;
  };
  std::map<IpAddress, PathMtu> path_mtu_;
  std::deque<Packet> outbound_;
  std::function<void()> on_outbound_;
  // Token bucket for the ICMP errors we originate (RFC 1122 3.2.2, RFC 4443 2.4(f)).
  double error_tokens_;
  Instant error_refill_{};
  DropCounters drops_;
  IpCounters counters_;
};

}  // namespace burrow::net
