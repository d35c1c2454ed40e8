#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

inline constexpr size_t kIpv6HeaderSize = 40;
inline constexpr size_t kIpv6FragmentHeaderSize = 8;

inline constexpr uint8_t kIpv6HopByHop = 0;
inline constexpr uint8_t kIpv6Routing = 43;
inline constexpr uint8_t kIpv6Fragment = 44;
inline constexpr uint8_t kIpv6NoNextHeader = 59;
inline constexpr uint8_t kIpv6DestinationOptions = 60;

// A checked view of the IPv6 fixed header and its payload (RFC 8200).
class Ipv6View {
 public:
  // A whole received packet: version and payload length are checked; bytes past the
  // payload length are left out.
  static std::expected<Ipv6View, Drop> parse(Bytes packet);
  // A packet quoted in an ICMPv6 error: only the fixed header must be complete.
  static std::expected<Ipv6View, Drop> parse_quoted(Bytes quote);

  uint8_t traffic_class() const { return uint8_t(load_be16(p_) >> 4); }
  uint8_t ecn() const { return traffic_class() & 3; }
  uint16_t payload_length() const { return load_be16(p_ + 4); }
  uint8_t next_header() const { return p_[6]; }
  uint8_t hop_limit() const { return p_[7]; }
  IpAddress src() const { return address(8); }
  IpAddress dst() const { return address(24); }
  Bytes payload() const { return {p_ + kIpv6HeaderSize, size_ - kIpv6HeaderSize}; }
  Bytes packet() const { return {p_, size_}; }

 private:
  Ipv6View(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  IpAddress address(size_t at) const;
  const uint8_t* p_;
  size_t size_;
};

// What a fragment header says (RFC 8200 4.5).
struct Ipv6FragmentInfo {
  uint32_t offset = 0;  // bytes
  bool more = false;
  uint32_t identification = 0;
  uint8_t next_header = 0;  // of the fragmentable part
};

// Where the extension headers end: the upper-layer protocol and its offset, or the
// fragment header that stops the walk.
struct Ipv6Chain {
  uint8_t protocol = 0;  // upper-layer protocol (valid when fragment is empty)
  size_t offset = 0;     // upper-layer header (or, with a fragment, the fragmentable part)
  std::optional<Ipv6FragmentInfo> fragment;
  size_t fragment_header_at = 0;  // where the fragment header begins
};

// The ICMPv6 Parameter Problem a refused chain calls for (RFC 8200 4): its code and the
// offset of the offending byte from the start of the walked bytes (negative: in the fixed
// header before them, whose next header field is at -34).
struct Ipv6Problem {
  uint8_t code = 0;
  long pointer = 0;
};

// Walks extension headers starting with `next` over `data`: skips hop-by-hop (only when
// `after_fixed_header`), destination options and routing headers with no segments left,
// and stops at the first upper-layer header or at a fragment header. Options whose type
// asks for a discard when unknown drop the packet. Where the drop calls for a Parameter
// Problem, `problem` (if given) receives it.
std::expected<Ipv6Chain, Drop> walk_ipv6_chain(uint8_t next, Bytes data, bool after_fixed_header,
                                               std::optional<Ipv6Problem>* problem = nullptr);

struct Ipv6Fields {
  IpAddress src;
  IpAddress dst;
  uint8_t next_header = 0;
  uint8_t hop_limit = 64;
  uint8_t traffic_class = 0;
  uint16_t payload_length = 0;
};

// Writes the 40-byte fixed header at `out`.
void write_ipv6_header(uint8_t* out, const Ipv6Fields& fields);
// Writes an 8-byte fragment header at `out`.
void write_ipv6_fragment_header(uint8_t* out, const Ipv6FragmentInfo& fragment);

}  // namespace burrow::net
