#pragma once

#include <cstdint>
#include <expected>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

inline constexpr size_t kIpv4HeaderSize = 20;

// A checked view of an IPv4 packet (RFC 791). parse() has verified everything the
// accessors read, so they never go past the bytes.
class Ipv4View {
 public:
  // A whole received packet: version, header length, total length and header checksum are
  // checked; bytes past the total length (link padding) are left out of packet().
  static std::expected<Ipv4View, Drop> parse(Bytes packet);
  // The start of a packet quoted in an ICMP error: only the header must be complete.
  static std::expected<Ipv4View, Drop> parse_quoted(Bytes quote);

  size_t header_length() const { return size_t(p_[0] & 0x0f) * 4; }
  uint8_t tos() const { return p_[1]; }
  uint8_t ecn() const { return p_[1] & 3; }
  uint16_t total_length() const { return load_be16(p_ + 2); }
  uint16_t identification() const { return load_be16(p_ + 4); }
  bool dont_fragment() const { return p_[6] & 0x40; }
  bool more_fragments() const { return p_[6] & 0x20; }
  // In bytes, not in the 8-byte units of the wire.
  uint32_t fragment_offset() const { return uint32_t(load_be16(p_ + 6) & 0x1fff) * 8; }
  bool is_fragment() const { return more_fragments() || fragment_offset() != 0; }
  uint8_t ttl() const { return p_[8]; }
  uint8_t protocol() const { return p_[9]; }
  IpAddress src() const { return IpAddress::v4({p_[12], p_[13], p_[14], p_[15]}); }
  IpAddress dst() const { return IpAddress::v4({p_[16], p_[17], p_[18], p_[19]}); }

  Bytes header() const { return {p_, header_length()}; }
  // For a parsed packet: the bytes after the header up to the total length. For a quote:
  // whatever of them was quoted.
  Bytes payload() const { return {p_ + header_length(), size_ - header_length()}; }
  Bytes packet() const { return {p_, size_}; }

 private:
  Ipv4View(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  const uint8_t* p_;
  size_t size_;
};

// The fields of an IPv4 header that the stack sends. Options are never sent.
struct Ipv4Fields {
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  uint16_t identification = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint32_t fragment_offset = 0;  // bytes; a multiple of 8
  uint16_t total_length = 0;
};

// Writes a 20-byte header, checksum included, at `out`.
void write_ipv4_header(uint8_t* out, const Ipv4Fields& fields);

}  // namespace burrow::net
