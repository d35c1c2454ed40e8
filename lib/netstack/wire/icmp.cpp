#include "lib/netstack/wire/icmp.hpp"

#include "lib/netstack/wire/checksum.hpp"

namespace burrow::net {

std::expected<IcmpView, Drop> IcmpView::parse(Bytes message) {
  if (message.size() < kIcmpHeaderSize) return std::unexpected(Drop::icmp_truncated);
  return IcmpView(message);
}

bool icmp4_checksum_ok(Bytes message) {
  return internet_checksum(message) == 0;
}

bool icmp6_checksum_ok(const IpAddress& src, const IpAddress& dst, Bytes message) {
  uint32_t sum = pseudo_header_sum(src, dst, 58, uint32_t(message.size()));
  return checksum_finish(checksum_add(message, sum)) == 0;
}

void write_icmp4_checksum(MutableBytes message) {
  store_be16(message.data() + 2, 0);
  store_be16(message.data() + 2, internet_checksum(message));
}

void write_icmp6_checksum(const IpAddress& src, const IpAddress& dst, MutableBytes message) {
  store_be16(message.data() + 2, 0);
  uint32_t sum = pseudo_header_sum(src, dst, 58, uint32_t(message.size()));
  store_be16(message.data() + 2, checksum_finish(checksum_add(message, sum)));
}

}  // namespace burrow::net
