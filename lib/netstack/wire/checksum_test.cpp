#include "lib/netstack/wire/checksum.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/base/random.hpp"

namespace burrow::net {
namespace {

// RFC 1071 as written: big-endian 16-bit words, the odd byte padded with a zero.
uint16_t reference(Bytes data) {
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

TEST(Checksum, MatchesTheExampleOfRfc1071) {
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(data), uint16_t(~0xddf2));
}

TEST(Checksum, MatchesTheReferenceForEveryLengthAndAlignment) {
  SeededRandom random(5);
  std::vector<uint8_t> buf(70000);
  random.fill(buf);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n < 300; ++n) {
      Bytes piece(buf.data() + offset, n);
      ASSERT_EQ(internet_checksum(piece), reference(piece)) << offset << " " << n;
    }
  }
  for (size_t n : {1419u, 1420u, 65535u, 65536u}) {
    EXPECT_EQ(internet_checksum(Bytes(buf).first(n)), reference(Bytes(buf).first(n))) << n;
  }
  // All ones in every byte: the lanes must carry without losing a bit.
  std::vector<uint8_t> ones(65535, 0xff);
  EXPECT_EQ(internet_checksum(ones), reference(ones));
}

TEST(Checksum, PiecesCombineWhenAllButTheLastAreEven) {
  SeededRandom random(6);
  std::vector<uint8_t> buf(3001);
  random.fill(buf);
  const Bytes all(buf);
  for (size_t cut : {0u, 2u, 64u, 130u, 2000u}) {
    uint32_t sum = checksum_add(all.first(cut));
    EXPECT_EQ(checksum_finish(checksum_add(all.subspan(cut), sum)), reference(all)) << cut;
  }
}

}  // namespace
}  // namespace burrow::net
