#include "lib/netstack/wire/ipv4.hpp"

#include "lib/netstack/wire/checksum.hpp"

namespace burrow::net {
namespace {

std::expected<size_t, Drop> check_header(Bytes b) {
  if (b.size() < kIpv4HeaderSize) return std::unexpected(Drop::ipv4_truncated);
  if (b[0] >> 4 != 4) return std::unexpected(Drop::ipv4_bad_version);
  size_t ihl = size_t(b[0] & 0x0f) * 4;
  if (ihl < kIpv4HeaderSize) return std::unexpected(Drop::ipv4_bad_header_length);
  if (ihl > b.size()) return std::unexpected(Drop::ipv4_truncated);
  return ihl;
}

// Walks the options (RFC 791 3.1): End of List, No Operation, or type, length, data.
std::expected<void, Drop> check_options(Bytes options) {
  constexpr uint8_t kLooseSourceRoute = 131;
  constexpr uint8_t kStrictSourceRoute = 137;
  size_t i = 0;
  while (i < options.size()) {
    const uint8_t type = options[i];
    if (type == 0) break;
    if (type == 1) {
      ++i;
      continue;
    }
    if (options.size() - i < 2 || options[i + 1] < 2 || options[i + 1] > options.size() - i) {
      return std::unexpected(Drop::ipv4_bad_options);
    }
    if (type == kLooseSourceRoute || type == kStrictSourceRoute) {
      return std::unexpected(Drop::ipv4_source_route);
    }
    i += options[i + 1];
  }
  return {};
}

}  // namespace

std::expected<Ipv4View, Drop> Ipv4View::parse(Bytes packet) {
  auto ihl = check_header(packet);
  if (!ihl) return std::unexpected(ihl.error());
  const size_t total = load_be16(packet.data() + 2);
  if (total < *ihl || total > packet.size()) return std::unexpected(Drop::ipv4_bad_total_length);
  if (internet_checksum(packet.first(*ihl)) != 0) return std::unexpected(Drop::ipv4_bad_checksum);
  if (*ihl > kIpv4HeaderSize) {
    if (auto ok = check_options(packet.subspan(kIpv4HeaderSize, *ihl - kIpv4HeaderSize)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return Ipv4View(packet.data(), total);
}

std::expected<Ipv4View, Drop> Ipv4View::parse_quoted(Bytes quote) {
  auto ihl = check_header(quote);
  if (!ihl) return std::unexpected(ihl.error());
  // A quote may be cut anywhere after the header, and routers may have padded it.
  size_t total = load_be16(quote.data() + 2);
  if (total < *ihl) return std::unexpected(Drop::ipv4_bad_total_length);
  return Ipv4View(quote.data(), std::min(total, quote.size()));
}

void write_ipv4_header(uint8_t* out, const Ipv4Fields& f) {
  out[0] = 0x45;
  out[1] = f.tos;
  store_be16(out + 2, f.total_length);
  store_be16(out + 4, f.identification);
  uint16_t flags = uint16_t(f.fragment_offset / 8);
  if (f.dont_fragment) flags |= 0x4000;
  if (f.more_fragments) flags |= 0x2000;
  store_be16(out + 6, flags);
  out[8] = f.ttl;
  out[9] = f.protocol;
  store_be16(out + 10, 0);
  std::memcpy(out + 12, f.src.v4_bytes(), 4);
  std::memcpy(out + 16, f.dst.v4_bytes(), 4);
  store_be16(out + 10, internet_checksum({out, kIpv4HeaderSize}));
}

}  // namespace burrow::net
