#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::net {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

// The IP header in front of every packet to or from `a`'s family: the layer sends no IPv4
// options and no IPv6 extension headers but fragment headers, which only UDP needs.
inline size_t ip_header_size(const IpAddress& a) {
  return a.is4() ? kIpv4HeaderSize : kIpv6HeaderSize;
}

// What the IP layer tells a transport about a packet it delivers.
struct IpInfo {
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;
  uint8_t ttl = 0;  // TTL or hop limit
  uint8_t ecn = 0;  // the two ECN bits of the TOS / traffic class
  // The link proved the packet whole (a tag over every byte, checked before the packet
  // came in), so a transport need not check its checksum.
  bool link_authenticated = false;
};

// An ICMP or ICMPv6 error about a packet we sent, as the IP layer hands it to the
// transport that sent it: the addresses and ports are those of our original packet.
struct IcmpError {
  enum class Kind {
    unreachable,
    port_unreachable,
    packet_too_big,
    time_exceeded,
    parameter_problem
  };
  Kind kind = Kind::unreachable;
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t mtu = 0;  // for packet_too_big: the next-hop MTU the router reported, or 0
  IpAddress src;     // our address in the original packet
  IpAddress dst;     // the peer's address in the original packet
  uint8_t protocol = 0;
  Bytes transport_header;  // the first bytes (at least 8) of the original transport header
};

// Between the IP layer and its transports the words are a socket's: a transport sends
// (outbound) through IpSender and receives (inbound) as a Transport. The device side of
// the IP layer says put_inbound and take_outbound (lib/base/packet_device.hpp).

// The IP layer as a transport sees it when sending.
class IpSender {
 public:
  virtual ~IpSender() = default;
  // Sends one transport segment from src to dst. `segment` holds the transport header and
  // data, its checksum already written, with at least Packet::kHeadroom - 16 bytes free in
  // front for the IP header. The IP layer fragments where it must (UDP only).
  virtual void send(const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                    Packet segment) = 0;
  // The largest IP packet the interface carries (kTunnelMtu for the tunnel).
  virtual size_t mtu() const = 0;
};

// A transport protocol as the IP layer sees it when receiving and keeping time.
class Transport {
 public:
  virtual ~Transport() = default;
  // One packet addressed to us, reassembled, with `segment` at the transport header.
  // The IP layer has checked the IP header only; the transport checks its own checksum.
  virtual void receive(const IpInfo& ip, Bytes segment, Instant now) = 0;
  virtual void receive_icmp_error(const IcmpError& error, Instant now) = 0;
  // The earliest time at which on_timer must run, or kNever.
  virtual Instant next_deadline() const = 0;
  virtual void on_timer(Instant now) = 0;
  // The path to the peer works again after an outage (a new tunnel session): what waits
  // out a back-off may go at once.
  virtual void on_path_restored(Instant /*now*/) {}
  // The link has fallen behind what it was given (held), or caught up again: while held, a
  // transport keeps back what can wait (TCP's data) and sends only what must go at once
  // (acknowledgements), so that its queue waits here, where the window sees it.
  virtual void hold_output(bool /*held*/, Instant /*now*/) {}

  // Called when a socket call (not a packet or a timer, whose callers look at the
  // deadline anyway) may have moved next_deadline() earlier, so that whoever keeps the
  // timer looks again.
  void on_deadline_moved(std::function<void()> callback) { deadline_moved_ = std::move(callback); }

 protected:
  void deadline_moved() const {
    if (deadline_moved_) deadline_moved_();
  }

 private:
  std::function<void()> deadline_moved_;
};

}  // namespace burrow::net
