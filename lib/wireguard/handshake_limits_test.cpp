#include "lib/wireguard/handshake_limits.hpp"

#include <gtest/gtest.h>

namespace burrow::wg {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant() + 1h;

TEST(LoadMeter, LoadedPastTheRateAndForASecondAfter) {
  LoadMeter m;
  for (int i = 0; i < LoadMeter::kHandshakesPerSecond; ++i) ASSERT_FALSE(m.count(kT0));
  EXPECT_TRUE(m.count(kT0 + 10ms));
  EXPECT_TRUE(m.count(kT0 + 1005ms));   // a new, quiet window, but the load holds a second
  EXPECT_FALSE(m.count(kT0 + 1100ms));  // quiet again
}

TEST(SourceRateLimiter, BurstThenRatePerSource) {
  SourceRateLimiter r;
  const IpAddress a = IpAddress::v4({192, 0, 2, 1}), b = IpAddress::v4({192, 0, 2, 2});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.allow(a, kT0)) << i;
  EXPECT_FALSE(r.allow(a, kT0));
  EXPECT_TRUE(r.allow(b, kT0));          // another source has its own bucket
  EXPECT_FALSE(r.allow(a, kT0 + 40ms));  // less than one token back
  EXPECT_TRUE(r.allow(a, kT0 + 60ms));   // 20 a second: one token per 50 ms
  EXPECT_FALSE(r.allow(a, kT0 + 60ms));
}

TEST(SourceRateLimiter, Ipv6SharesABucketPerSlash64) {
  SourceRateLimiter r;
  const IpAddress x = *parse_ip("2001:db8:1:2::1"), y = *parse_ip("2001:db8:1:2::ffff");
  const IpAddress other = *parse_ip("2001:db8:1:3::1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.allow(i % 2 ? x : y, kT0));
  EXPECT_FALSE(r.allow(x, kT0));
  EXPECT_TRUE(r.allow(other, kT0));
}

}  // namespace
}  // namespace burrow::wg
