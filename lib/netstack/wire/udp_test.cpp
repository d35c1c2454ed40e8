#include "lib/netstack/wire/udp.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

TEST(UdpView, ParsesAndChecksBothFamilies) {
  for (const char* pair : {"10.0.0.1 10.0.0.2", "fd00::1 fd00::2"}) {
    std::string s(pair);
    IpAddress src = ip(s.substr(0, s.find(' ')).c_str());
    IpAddress dst = ip(s.substr(s.find(' ') + 1).c_str());
    Buffer d = testing::udp(src, dst, 1000, 2000, testing::pattern(5));
    auto v = UdpView::parse(d);
    ASSERT_TRUE(v) << pair;
    EXPECT_EQ(v->src_port(), 1000);
    EXPECT_EQ(v->dst_port(), 2000);
    EXPECT_EQ(v->payload().size(), 5u);
    EXPECT_TRUE(v->check_checksum(src, dst)) << pair;
    d[9] ^= 0x10;
    EXPECT_EQ(UdpView::parse(d)->check_checksum(src, dst).error(), Drop::udp_bad_checksum);
    // The pseudo-header counts: the same bytes between other addresses fail.
    d[9] ^= 0x10;
    EXPECT_TRUE(UdpView::parse(d)->check_checksum(src, dst));
    EXPECT_FALSE(UdpView::parse(d)->check_checksum(src, src));
  }
}

TEST(UdpView, ZeroChecksumIsAcceptedOnIpv4Only) {
  Buffer d = testing::udp(ip("10.0.0.1"), ip("10.0.0.2"), 1, 2, testing::pattern(3));
  d[6] = d[7] = 0;
  EXPECT_TRUE(UdpView::parse(d)->check_checksum(ip("10.0.0.1"), ip("10.0.0.2")));
  EXPECT_EQ(UdpView::parse(d)->check_checksum(ip("fd00::1"), ip("fd00::2")).error(),
            Drop::udp_zero_checksum_v6);
}

TEST(UdpView, DropsBadLengths) {
  Buffer d = testing::udp(ip("10.0.0.1"), ip("10.0.0.2"), 1, 2, testing::pattern(4));
  EXPECT_EQ(UdpView::parse(Bytes(d).first(7)).error(), Drop::udp_truncated);
  Buffer b = d;
  store_be16(b.data() + 4, 7);
  EXPECT_EQ(UdpView::parse(b).error(), Drop::udp_bad_length);
  store_be16(b.data() + 4, 13);
  EXPECT_EQ(UdpView::parse(b).error(), Drop::udp_bad_length);
  // Bytes past the length field are not part of the datagram.
  b = d;
  b.push_back(0xff);
  EXPECT_EQ(UdpView::parse(b)->payload().size(), 4u);
}

TEST(UdpView, ComputedZeroChecksumIsSentAsOnes) {
  // Find a payload whose checksum computes to zero: the one's-complement sum is 0xffff.
  const IpAddress a = ip("10.0.0.1"), b = ip("10.0.0.2");
  Buffer d = testing::udp(a, b, 1, 2, Buffer{0, 0});
  uint16_t c = load_be16(d.data() + 6);
  // Adding the checksum value as data makes the new sum come out as zero (0xffff).
  Buffer d2 = testing::udp(a, b, 1, 2, Buffer{uint8_t(c >> 8), uint8_t(c)});
  EXPECT_EQ(load_be16(d2.data() + 6), 0xffff);
  EXPECT_TRUE(UdpView::parse(d2)->check_checksum(a, b));
}

}  // namespace
}  // namespace burrow::net
