#pragma once

#include <cstdint>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"

namespace burrow::net {

// The Internet checksum of RFC 1071, kept as an unfolded 32-bit one's-complement sum so
// that pieces (a pseudo-header, a header, a payload) can be summed apart and combined.
// An odd-length piece counts its last byte as the high byte of a final 16-bit word, so
// only the last piece of a sum may have odd length.
uint32_t checksum_add(Bytes data, uint32_t sum = 0);
// Folds a sum to 16 bits and complements it: the value that goes into a header.
uint16_t checksum_finish(uint32_t sum);
// The sum of the pseudo-header of TCP, UDP and ICMPv6 (RFC 9293, RFC 768, RFC 8200).
uint32_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                           uint32_t length);
inline uint16_t internet_checksum(Bytes data) { return checksum_finish(checksum_add(data)); }

}  // namespace burrow::net
