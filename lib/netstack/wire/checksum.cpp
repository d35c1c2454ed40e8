#include "lib/netstack/wire/checksum.hpp"

#include <cstring>

namespace burrow::net {

uint32_t checksum_add(Bytes data, uint32_t sum) {
  // Adds 32-bit words into a 64-bit accumulator: carries collect in the high half and are
  // folded back once at the end, which is what makes the one's-complement sum byte-order
  // independent (RFC 1071, section 2).
  uint64_t acc = sum;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    acc += uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  // The accumulator holds a native-order sum; the tail is added in the same order.
  uint16_t tail[2] = {0, 0};
  std::memcpy(tail, p, n);
  acc += uint64_t(tail[0]) + tail[1];
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  return uint32_t(acc);
}

uint16_t checksum_finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The sum was accumulated in host order over memory in network order; converting the
  // folded result to network order gives the header value.
  uint16_t native = uint16_t(~sum);
  uint8_t b[2];
  std::memcpy(b, &native, 2);
  return uint16_t(b[0] << 8 | b[1]);
}

uint32_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                           uint32_t length) {
  uint32_t sum = checksum_add({src.wire(), src.wire_size()});
  sum = checksum_add({dst.wire(), dst.wire_size()}, sum);
  uint8_t tail[8] = {};
  store_be32(tail, length);
  tail[7] = protocol;
  return checksum_add(tail, sum);
}

}  // namespace burrow::net
