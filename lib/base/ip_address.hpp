#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace burrow {

// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped IPv6 form, so every address is
// 16 bytes and compares by value; the family says which of the two it is.
class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress v4(std::array<uint8_t, 4> b);
  static IpAddress v4(uint32_t host_order);
  static IpAddress v6(const std::array<uint8_t, 16>& b);
  static IpAddress v4_any() { return v4(0u); }
  static IpAddress v6_any() { return v6({}); }

  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  bool is_unspecified() const;
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // The four bytes of an IPv4 address (the last four of the mapped form).
  const uint8_t* v4_bytes() const { return bytes_.data() + 12; }
  uint32_t v4_host_order() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // Bytes as they appear in a packet header: 4 for IPv4, 16 for IPv6.
  const uint8_t* wire() const { return is4_ ? v4_bytes() : bytes_.data(); }
  size_t wire_size() const { return is4_ ? 4 : 16; }

  // Dotted decimal for IPv4; RFC 5952 text for IPv6.
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
};

// An address with a port, the form of a transport endpoint.
struct AddrPort {
  IpAddress addr;
  uint16_t port = 0;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

// An address prefix: an address and how many of its leading bits count.
struct IpPrefix {
  IpAddress addr;
  int bits = 0;
  bool contains(const IpAddress& a) const;
  // The prefix with the bits past its length cleared.
  IpPrefix masked() const;
  std::string to_string() const;
  friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;
};

enum class Zone { refused, allowed };

// IPv4 as four decimal fields 0-255 without leading zeros, or IPv6 in its usual forms.
// With Zone::allowed an IPv6 text may end in "%zone"; the zone is checked and dropped.
Result<IpAddress> parse_ip(std::string_view text, Zone zone = Zone::refused);
// "address/length", the length in decimal without a sign or leading zeros.
Result<IpPrefix> parse_prefix(std::string_view text);
// "a.b.c.d:port" or "[v6]:port", numbers only, as a WireGuard endpoint is written.
Result<AddrPort> parse_addr_port(std::string_view text);

// "1.2.3.4:80", "[fd00::1]:443", and ":80" when the address is absent or unspecified.
std::string format_addr_port(const std::optional<IpAddress>& addr, uint16_t port);
inline std::string format_addr_port(const AddrPort& ap) {
  return format_addr_port(ap.addr, ap.port);
}

}  // namespace burrow
