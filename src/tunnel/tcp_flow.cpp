#include "src/tunnel/tcp_flow.hpp"

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::tunnel {

size_t tcp_loop_of(const IpAddress& peer, uint16_t peer_port, uint16_t local_port, size_t loops) {
  uint32_t key = local_port;
  for (uint8_t b : peer.bytes()) key = key * 31 + b;
  // Fibonacci hashing: the top bits of the product spread keys that differ by small steps,
  // so the peer's port goes in last, unmixed.
  const uint64_t spread = uint32_t((key + peer_port) * 0x9E3779B1u);
  return size_t((spread * loops) >> 32);
}

std::optional<size_t> tcp_loop_of_packet(Bytes packet, const IpAddress& local, size_t loops) {
  std::optional<IpAddress> src;
  Bytes segment;
  if (!packet.empty() && packet[0] >> 4 == 4) {
    auto ip = net::Ipv4View::parse(packet);
    if (!ip || ip->protocol() != net::kProtoTcp || ip->is_fragment() || ip->dst() != local) {
      return std::nullopt;
    }
    src = ip->src();
    segment = ip->payload();
  } else {
    auto ip = net::Ipv6View::parse(packet);
    if (!ip || ip->next_header() != net::kProtoTcp || ip->dst() != local) return std::nullopt;
    src = ip->src();
    segment = ip->payload();
  }
  if (segment.size() < 4) return std::nullopt;
  return tcp_loop_of(*src, load_be16(segment.data()), load_be16(segment.data() + 2), loops);
}

}  // namespace burrow::tunnel
