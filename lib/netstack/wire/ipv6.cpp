#include "lib/netstack/wire/ipv6.hpp"

#include <cstring>

namespace burrow::net {
namespace {

// Bounds a chain so a packet of tiny headers cannot keep the walk busy (RFC 7112).
constexpr int kMaxExtensionHeaders = 16;

std::expected<void, Drop> check_version(Bytes b) {
  if (b.size() < kIpv6HeaderSize) return std::unexpected(Drop::ipv6_truncated);
  if (b[0] >> 4 != 6) return std::unexpected(Drop::ipv6_bad_version);
  return {};
}

// Hop-by-hop and destination options: a run of TLVs after the two-byte header. On a
// refusal, `bad` is where the offending option starts.
std::expected<void, Drop> check_options(Bytes options, size_t& bad) {
  size_t i = 0;
  while (i < options.size()) {
    const uint8_t type = options[i];
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    if (options.size() - i < 2 || options.size() - i - 2 < options[i + 1]) {
      return std::unexpected(Drop::ipv6_bad_extension_header);
    }
    // PadN (1) is the only option a host must know here; for the others the two high bits
    // say what to do when unknown: 00 skip it, anything else discard the packet.
    if (type != 1 && (type >> 6) != 0) {
      bad = i;
      return std::unexpected(Drop::ipv6_unknown_option);
    }
    i += 2 + options[i + 1];
  }
  return {};
}

}  // namespace

std::expected<Ipv6View, Drop> Ipv6View::parse(Bytes packet) {
  if (auto ok = check_version(packet); !ok) return std::unexpected(ok.error());
  const size_t length = load_be16(packet.data() + 4);
  if (length == 0 || length > packet.size() - kIpv6HeaderSize) {
    return std::unexpected(Drop::ipv6_bad_payload_length);
  }
  return Ipv6View(packet.data(), kIpv6HeaderSize + length);
}

std::expected<Ipv6View, Drop> Ipv6View::parse_quoted(Bytes quote) {
  if (auto ok = check_version(quote); !ok) return std::unexpected(ok.error());
  const size_t length = load_be16(quote.data() + 4);
  return Ipv6View(quote.data(), std::min(quote.size(), kIpv6HeaderSize + length));
}

IpAddress Ipv6View::address(size_t at) const {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p_ + at, 16);
  return IpAddress::v6(b);
}

std::expected<Ipv6Chain, Drop> walk_ipv6_chain(uint8_t next, Bytes data, bool after_fixed_header,
                                               std::optional<Ipv6Problem>* problem) {
  auto refuse = [&](Drop reason, uint8_t code, long pointer) {
    if (problem) *problem = Ipv6Problem{code, pointer};
    return std::unexpected(reason);
  };
  size_t at = 0;
  long next_at = -34;  // where the field naming the current header is
  for (int n = 0; n < kMaxExtensionHeaders; ++n) {
    const Bytes rest = data.subspan(at);
    switch (next) {
      case kIpv6HopByHop:
      case kIpv6DestinationOptions:
      case kIpv6Routing: {
        if (next == kIpv6HopByHop && !(after_fixed_header && n == 0)) {
          // Anywhere else it is an unrecognised next header (RFC 8200 4.1).
          return refuse(Drop::ipv6_hop_by_hop_not_first, 1, next_at);
        }
        if (rest.size() < 8) return std::unexpected(Drop::ipv6_bad_extension_header);
        const size_t length = (size_t(rest[1]) + 1) * 8;
        if (length > rest.size()) return std::unexpected(Drop::ipv6_bad_extension_header);
        if (next == kIpv6Routing) {
          // Segments left > 0 asks this node to pass the packet on; a host never forwards,
          // so it treats the routing type as one it does not know (RFC 8200 4.4).
          if (rest[3] != 0) return refuse(Drop::ipv6_routing_segments_left, 0, long(at + 2));
        } else {
          size_t bad = 0;
          if (auto ok = check_options(rest.subspan(2, length - 2), bad); !ok) {
            if (ok.error() != Drop::ipv6_unknown_option) return std::unexpected(ok.error());
            const uint8_t type = rest[2 + bad];
            // Action 01: discard quietly; 10 and 11: discard and report (RFC 8200 4.2).
            if ((type >> 6) == 1) return std::unexpected(ok.error());
            return refuse(ok.error(), 2, long(at + 2 + bad));
          }
        }
        next_at = long(at);
        next = rest[0];
        at += length;
        break;
      }
      case kIpv6Fragment: {
        if (rest.size() < kIpv6FragmentHeaderSize) {
          return std::unexpected(Drop::ipv6_bad_extension_header);
        }
        Ipv6Chain chain;
        const uint16_t field = load_be16(rest.data() + 2);
        chain.fragment = Ipv6FragmentInfo{uint32_t(field & 0xfff8), bool(field & 1),
                                          load_be32(rest.data() + 4), rest[0]};
        chain.fragment_header_at = at;
        chain.offset = at + kIpv6FragmentHeaderSize;
        return chain;
      }
      case kIpv6NoNextHeader:
        return std::unexpected(Drop::ipv6_no_next_header);
      default:
        return Ipv6Chain{next, at, std::nullopt, 0};
    }
  }
  return std::unexpected(Drop::ipv6_header_chain_too_long);
}

void write_ipv6_header(uint8_t* out, const Ipv6Fields& f) {
  store_be32(out, 6u << 28 | uint32_t(f.traffic_class) << 20);
  store_be16(out + 4, f.payload_length);
  out[6] = f.next_header;
  out[7] = f.hop_limit;
  std::memcpy(out + 8, f.src.bytes().data(), 16);
  std::memcpy(out + 24, f.dst.bytes().data(), 16);
}

void write_ipv6_fragment_header(uint8_t* out, const Ipv6FragmentInfo& f) {
  out[0] = f.next_header;
  out[1] = 0;
  store_be16(out + 2, uint16_t((f.offset & 0xfff8) | (f.more ? 1 : 0)));
  store_be32(out + 4, f.identification);
}

}  // namespace burrow::net
