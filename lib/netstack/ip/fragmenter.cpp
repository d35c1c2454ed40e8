#include "lib/netstack/ip/fragmenter.hpp"

#include <algorithm>

namespace burrow::net {

std::vector<Packet> fragment_ipv4(const Ipv4Fields& header, Bytes payload, size_t mtu) {
  const size_t step = (mtu - kIpv4HeaderSize) & ~size_t(7);
  std::vector<Packet> out;
  out.reserve((payload.size() + step - 1) / step);
  for (size_t at = 0; at < payload.size(); at += step) {
    const size_t n = std::min(step, payload.size() - at);
    Packet p(kIpv4HeaderSize + n);
    Ipv4Fields f = header;
    f.dont_fragment = false;
    f.more_fragments = at + n < payload.size();
    f.fragment_offset = uint32_t(at);
    f.total_length = uint16_t(kIpv4HeaderSize + n);
    write_ipv4_header(p.push_back(kIpv4HeaderSize), f);
    p.append(payload.subspan(at, n));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Packet> fragment_ipv6(const Ipv6Fields& header, uint8_t protocol,
                                  uint32_t identification, Bytes payload, size_t mtu) {
  constexpr size_t kHeaders = kIpv6HeaderSize + kIpv6FragmentHeaderSize;
  const size_t step = (mtu - kHeaders) & ~size_t(7);
  std::vector<Packet> out;
  out.reserve((payload.size() + step - 1) / step);
  for (size_t at = 0; at < payload.size(); at += step) {
    const size_t n = std::min(step, payload.size() - at);
    Packet p(kHeaders + n);
    Ipv6Fields f = header;
    f.next_header = kIpv6Fragment;
    f.payload_length = uint16_t(kIpv6FragmentHeaderSize + n);
    write_ipv6_header(p.push_back(kIpv6HeaderSize), f);
    write_ipv6_fragment_header(p.push_back(kIpv6FragmentHeaderSize),
                               {uint32_t(at), at + n < payload.size(), identification, protocol});
    p.append(payload.subspan(at, n));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace burrow::net
