#include "lib/base/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace burrow {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
std::string quoted(std::string_view s) {
  std::string q = "\"";
  q.append(s).append("\"");
  return q;
}

// Decimal digits only, no sign, no leading zero unless the number is 0.
std::optional<unsigned> parse_decimal(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

IpAddress IpAddress::v4(std::array<uint8_t, 4> b) {
  IpAddress a;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  a.is4_ = true;
  return a;
}

IpAddress IpAddress::v4(uint32_t host_order) {
  return v4({uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8),
             uint8_t(host_order)});
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& b) {
  IpAddress a;
  a.bytes_ = b;
  return a;
}

bool IpAddress::is_unspecified() const {
  if (is4_) return v4_host_order() == 0;
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddress::is4in6() const {
  return !is4_ && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

uint32_t IpAddress::v4_host_order() const {
  const uint8_t* p = v4_bytes();
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is4_ ? AF_INET : AF_INET6, wire(), buf, sizeof buf);
  return buf;
}

bool IpPrefix::contains(const IpAddress& a) const {
  if (a.is4() != addr.is4()) return false;
  const int offset = addr.is4() ? 12 * 8 : 0;
  const int total = offset + bits;
  const auto& x = addr.bytes();
  const auto& y = a.bytes();
  int whole = total / 8;
  if (!std::equal(x.begin() + offset / 8, x.begin() + whole, y.begin() + offset / 8)) return false;
  int rest = total % 8;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (x[whole] & mask) == (y[whole] & mask);
}

IpPrefix IpPrefix::masked() const {
  auto b = addr.bytes();
  const int total = (addr.is4() ? 96 : 0) + bits;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(total - i * 8, 0, 8);
    b[i] &= uint8_t(0xff00 >> keep);
  }
  IpAddress out = addr.is4() ? IpAddress::v4({b[12], b[13], b[14], b[15]}) : IpAddress::v6(b);
  return {out, bits};
}

std::string IpPrefix::to_string() const {
  return addr.to_string() + "/" + std::to_string(bits);
}

// inet_pton gives exactly the accepted forms: glibc refuses IPv4 fields with leading
// zeros, fewer than four fields, and octal or hexadecimal numbers, in both the IPv4 and
// the embedded-IPv4 tail of an IPv6 text. The tests pin this down.
Result<IpAddress> parse_ip(std::string_view text, Zone zone) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return fail("invalid IP address " + quoted(text));
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1)
    return IpAddress::v4({buf[0], buf[1], buf[2], buf[3]});
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (zone == Zone::refused)
      return fail("invalid IP address " + quoted(text) + ": zone not allowed");
    if (pct + 1 == s.size()) return fail("invalid IP address " + quoted(text) + ": empty zone");
    s.resize(pct);
    if (s.find(':') == std::string::npos) {
      return fail("invalid IP address " + quoted(text) + ": zone on an IPv4 address");
    }
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), buf, 16);
    return IpAddress::v6(b);
  }
  return fail("invalid IP address " + quoted(text));
}

Result<IpPrefix> parse_prefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("invalid prefix " + quoted(text) + ": no \"/\"");
  auto addr = parse_ip(text.substr(0, slash));
  if (!addr) return fail("invalid prefix " + quoted(text) + ": " + addr.error().text);
  auto bits = parse_decimal(text.substr(slash + 1), addr->is4() ? 32 : 128);
  if (!bits) return fail("invalid prefix " + quoted(text) + ": bad prefix length");
  return IpPrefix{*addr, int(*bits)};
}

Result<AddrPort> parse_addr_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.empty()) return fail("no IP");
  if (port.empty()) return fail("no port");
  bool bracketed = false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return fail("missing ]");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  // Ports may carry leading zeros ("0080"), as most tools read them.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  auto p = parse_decimal(port, 65535);
  if (!p) return fail("invalid port " + quoted(text.substr(colon + 1)) + " in " + quoted(text));
  auto addr = parse_ip(host, Zone::allowed);
  if (!addr) return fail(addr.error().text);
  if (bracketed && addr->is4()) {
    return fail("invalid ip:port " + quoted(text) + ": brackets around an IPv4 address");
  }
  if (!bracketed && addr->is6()) {
    return fail("invalid ip:port " + quoted(text) + ": an IPv6 address needs brackets");
  }
  return AddrPort{*addr, uint16_t(*p)};
}

std::string format_addr_port(const std::optional<IpAddress>& addr, uint16_t port) {
  std::string host;
  if (addr && !addr->is_unspecified()) {
    if (addr->is4()) {
      host = addr->to_string();
    } else {
      host.append("[").append(addr->to_string()).append("]");
    }
  }
  return host.append(":").append(std::to_string(port));
}

}  // namespace burrow
