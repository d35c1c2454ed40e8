#pragma once

// Packet builders for the stack's tests: small, explicit, one call per packet kind.

#include <cstdint>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/checksum.hpp"
#include "lib/netstack/wire/icmp.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"
#include "lib/netstack/wire/udp.hpp"

namespace burrow::net::testing {

using Buffer = std::vector<uint8_t>;

inline IpAddress ip(const char* text) {
  return *parse_ip(text);
}

inline Buffer concat(Bytes a, Bytes b) {
  Buffer out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Buffer pattern(size_t n, uint8_t seed = 0) {
  Buffer out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7 + (i >> 8));
  return out;
}

struct V4Options {
  uint16_t id = 0x1234;
  bool df = false;
  bool mf = false;
  uint32_t offset = 0;
  uint8_t ttl = 64;
};

inline Buffer ipv4(const IpAddress& src, const IpAddress& dst, uint8_t protocol, Bytes payload,
                   V4Options o = {}) {
  Buffer out(kIpv4HeaderSize);
  write_ipv4_header(out.data(), {src, dst, protocol, o.ttl, 0, o.id, o.df, o.mf, o.offset,
                                 uint16_t(kIpv4HeaderSize + payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A fixed header, then `extensions` (already chained: the caller sets each next header),
// then the payload. `first` is the fixed header's next header.
inline Buffer ipv6(const IpAddress& src, const IpAddress& dst, uint8_t first, Bytes rest,
                   uint8_t hop_limit = 64) {
  Buffer out(kIpv6HeaderSize);
  write_ipv6_header(out.data(), {src, dst, first, hop_limit, 0, uint16_t(rest.size())});
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

inline Buffer v6_fragment(uint8_t next, uint32_t offset, bool more, uint32_t id, Bytes data) {
  Buffer out(kIpv6FragmentHeaderSize);
  write_ipv6_fragment_header(out.data(), {offset, more, id, next});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Buffer udp(const IpAddress& src, const IpAddress& dst, uint16_t sport, uint16_t dport,
                  Bytes payload) {
  Buffer out(kUdpHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  write_udp_header(out, src, dst, sport, dport);
  return out;
}

inline Buffer icmp4(uint8_t type, uint8_t code, uint32_t rest, Bytes body) {
  Buffer out(kIcmpHeaderSize);
  out[0] = type;
  out[1] = code;
  store_be32(out.data() + 4, rest);
  out.insert(out.end(), body.begin(), body.end());
  write_icmp4_checksum(out);
  return out;
}

inline Buffer icmp6(const IpAddress& src, const IpAddress& dst, uint8_t type, uint8_t code,
                    uint32_t rest, Bytes body) {
  Buffer out(kIcmpHeaderSize);
  out[0] = type;
  out[1] = code;
  store_be32(out.data() + 4, rest);
  out.insert(out.end(), body.begin(), body.end());
  write_icmp6_checksum(src, dst, out);
  return out;
}

inline Packet packet(Bytes b) {
  return Packet::copy_of(b);
}

}  // namespace burrow::net::testing
