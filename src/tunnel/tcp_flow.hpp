#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"

namespace burrow::tunnel {

// Which of `loops` TCP loops serves the connection between the peer's (address, port) and
// this side's port. Every packet of a connection and every ICMP error about it gives the
// same answer, so a connection lives on one loop for all its life. Ports that follow each
// other (or go in steps of two, as Linux hands them out) land on different loops.
size_t tcp_loop_of(const IpAddress& peer, uint16_t peer_port, uint16_t local_port, size_t loops);

// For an inbound IP packet that a TCP loop's own stack can take whole: an unfragmented
// TCP segment, with no IPv6 extension header, to `local`. Anything else (fragments, other
// protocols, a packet too short to say) gives nothing and goes through the main stack.
std::optional<size_t> tcp_loop_of_packet(Bytes packet, const IpAddress& local, size_t loops);

}  // namespace burrow::tunnel
