#include "lib/netstack/wire/checksum.hpp"

#include <cstring>

namespace burrow::net {

uint32_t checksum_add(Bytes data, uint32_t sum) {
  // Adds 32-bit words into 64-bit accumulators: carries collect in the high halves and are
  // folded back once at the end, which is what makes the one's-complement sum byte-order
  // independent (RFC 1071, section 2). Eight independent lanes over 64 bytes a round keep
  // the adds free of each other's latency, and compilers turn them into vector adds.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = sum;
  if (n >= 64) {
    uint64_t lanes[8] = {};
    do {
      uint32_t w[16];
      std::memcpy(w, p, 64);
      for (int i = 0; i < 8; ++i) lanes[i] += uint64_t(w[i]) + w[i + 8];
      p += 64;
      n -= 64;
    } while (n >= 64);
    for (uint64_t lane : lanes) acc += lane;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffff) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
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
