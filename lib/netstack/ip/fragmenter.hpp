#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::net {

// Splits `payload` into IPv4 packets of at most `mtu` bytes: every fragment but the last
// carries a multiple of 8 bytes and the more-fragments flag (RFC 791). `header` gives the
// addresses, protocol, TTL and identification; its length, offset and flags are set here.
std::vector<Packet> fragment_ipv4(const Ipv4Fields& header, Bytes payload, size_t mtu);

// Splits `payload` (the upper-layer header and data of protocol `protocol`) into IPv6
// packets of at most `mtu` bytes, each with a fragment header carrying `identification`
// (RFC 8200 4.5). `header` gives the addresses and hop limit.
std::vector<Packet> fragment_ipv6(const Ipv6Fields& header, uint8_t protocol,
                                  uint32_t identification, Bytes payload, size_t mtu);

}  // namespace burrow::net
