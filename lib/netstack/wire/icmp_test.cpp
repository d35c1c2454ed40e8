#include "lib/netstack/wire/icmp.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

TEST(IcmpView, ReadsAnEchoRequest) {
  Buffer m = testing::icmp4(icmp4::kEchoRequest, 0, 0x12340007, testing::pattern(13));
  auto v = IcmpView::parse(m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type(), 8);
  EXPECT_EQ(v->identifier(), 0x1234);
  EXPECT_EQ(v->sequence(), 7);
  EXPECT_EQ(v->body().size(), 13u);
  EXPECT_TRUE(icmp4_checksum_ok(m));
  m[12] ^= 1;
  EXPECT_FALSE(icmp4_checksum_ok(m));
}

TEST(IcmpView, NeedsTheWholeHeader) {
  Buffer m = testing::icmp4(icmp4::kEchoRequest, 0, 0, {});
  EXPECT_TRUE(IcmpView::parse(m));
  EXPECT_EQ(IcmpView::parse(Bytes(m).first(7)).error(), Drop::icmp_truncated);
}

TEST(IcmpView, Icmp6ChecksumCoversThePseudoHeader) {
  Buffer m =
      testing::icmp6(ip("fd00::1"), ip("fd00::2"), icmp6::kEchoRequest, 0, 1, testing::pattern(9));
  EXPECT_TRUE(icmp6_checksum_ok(ip("fd00::1"), ip("fd00::2"), m));
  EXPECT_FALSE(icmp6_checksum_ok(ip("fd00::1"), ip("fd00::3"), m));
}

}  // namespace
}  // namespace burrow::net
