#pragma once

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/netstack/ip/transport.hpp"

namespace burrow::net {

// Lets a transport answer a datagram it cannot deliver. The IP layer builds the error,
// quotes the offending packet and limits the rate.
class IcmpErrorSender {
 public:
  virtual ~IcmpErrorSender() = default;
  // ICMP port unreachable (IPv4 type 3 code 3, ICMPv6 type 1 code 4) for the datagram
  // `segment` that arrived as `ip`.
  virtual void send_port_unreachable(const IpInfo& ip, Bytes segment, Instant now) = 0;
};

}  // namespace burrow::net
