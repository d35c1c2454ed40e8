#include "lib/netstack/wire/udp.hpp"

#include "lib/netstack/wire/checksum.hpp"

namespace burrow::net {

std::expected<UdpView, Drop> UdpView::parse(Bytes segment) {
  if (segment.size() < kUdpHeaderSize) return std::unexpected(Drop::udp_truncated);
  const size_t length = load_be16(segment.data() + 4);
  if (length < kUdpHeaderSize || length > segment.size()) {
    return std::unexpected(Drop::udp_bad_length);
  }
  return UdpView(segment.first(length));
}

std::expected<void, Drop> UdpView::check_checksum(const IpAddress& src,
                                                  const IpAddress& dst) const {
  if (checksum() == 0) {
    if (src.is4()) return {};
    return std::unexpected(Drop::udp_zero_checksum_v6);
  }
  uint32_t sum = pseudo_header_sum(src, dst, 17, uint32_t(d_.size()));
  if (checksum_finish(checksum_add(d_, sum)) != 0) return std::unexpected(Drop::udp_bad_checksum);
  return {};
}

void write_udp_header(MutableBytes d, const IpAddress& src, const IpAddress& dst, uint16_t src_port,
                      uint16_t dst_port) {
  store_be16(d.data(), src_port);
  store_be16(d.data() + 2, dst_port);
  store_be16(d.data() + 4, uint16_t(d.size()));
  store_be16(d.data() + 6, 0);
  uint32_t sum = pseudo_header_sum(src, dst, 17, uint32_t(d.size()));
  uint16_t c = checksum_finish(checksum_add(d, sum));
  // A computed zero is sent as all ones: zero on the wire means "no checksum".
  store_be16(d.data() + 6, c == 0 ? 0xffff : c);
}

}  // namespace burrow::net
