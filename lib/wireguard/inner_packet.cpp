#include "lib/wireguard/inner_packet.hpp"

#include <algorithm>

namespace burrow::wg {

std::optional<InnerHeader> parse_inner(Bytes p) {
  if (p.empty()) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    size_t length = load_be16(p.data() + 2);
    if (length < 20 || length > p.size()) return std::nullopt;
    std::array<uint8_t, 4> src, dst;
    std::copy_n(p.data() + 12, 4, src.begin());
    std::copy_n(p.data() + 16, 4, dst.begin());
    return InnerHeader{IpAddress::v4(src), IpAddress::v4(dst), length};
  }
  if (version == 6 && p.size() >= 40) {
    size_t length = size_t(load_be16(p.data() + 4)) + 40;
    if (length > p.size()) return std::nullopt;
    std::array<uint8_t, 16> src, dst;
    std::copy_n(p.data() + 8, 16, src.begin());
    std::copy_n(p.data() + 24, 16, dst.begin());
    return InnerHeader{IpAddress::v6(src), IpAddress::v6(dst), length};
  }
  return std::nullopt;
}

}  // namespace burrow::wg
