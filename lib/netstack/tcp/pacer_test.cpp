#include "lib/netstack/tcp/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMss = 1000;
constexpr Instant kStart{100s};

TEST(Pacer, RateIsTwiceCwndPerSrttInEarlySlowStartThenOnePointTwo) {
  constexpr uint32_t kHigh = UINT32_MAX;
  struct Case {
    const char* name;
    uint32_t cwnd, ssthresh;
    Duration srtt;
    double bytes_per_second;
  } cases[] = {
      {"slow start, far from ssthresh", 100'000, kHigh, 10ms, 20e6},
      {"slow start, past half of ssthresh", 100'000, 150'000, 10ms, 12e6},
      {"congestion avoidance", 100'000, 100'000, 10ms, 12e6},
      {"a longer round trip", 100'000, 100'000, 40ms, 3e6},
      {"no RTT sample: not paced", 100'000, kHigh, 0ms, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pacer p;
    p.set_rate(k.cwnd, k.ssthresh, k.srtt, kMss, kStart);
    EXPECT_NEAR(p.bytes_per_second(), k.bytes_per_second, 1);
  }
}

TEST(Pacer, BurstIsAMillisecondOfTheRateWithinAnInitialWindowAnd64KiB) {
  struct Case {
    const char* name;
    uint32_t cwnd;
    uint32_t burst;
  } cases[] = {
      {"slow: an initial window", 20'000, 10 * kMss},  // 2 MB/s, 2000 B per ms
      {"a millisecond's worth", 200'000, 20'000},      // 20 MB/s
      {"fast: one coalesced send at most", 2'000'000, 64 * 1024},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pacer p;
    p.set_rate(k.cwnd, UINT32_MAX, 20ms, kMss, kStart);
    EXPECT_EQ(p.burst_bytes(), k.burst);
  }
}

// Segments that leave at `now` while the pacer lets them, up to `limit`.
int send_while_ready(Pacer& p, Instant now, int limit = 1000) {
  int n = 0;
  for (; n < limit && p.ready(now); ++n) p.on_sent(kMss, now);
  return n;
}

TEST(Pacer, ABurstLeavesAtOnceThenSegmentsAtTheRateAndAPauseBanksOneBurstOnly) {
  Pacer p;
  p.set_rate(200'000, UINT32_MAX, 20ms, kMss, kStart);  // 20 MB/s: 50 us per segment
  ASSERT_EQ(p.burst_bytes(), 20'000u);                  // 20 of them per burst
  EXPECT_EQ(send_while_ready(p, kStart), 20);
  EXPECT_EQ(p.next_send(), kStart + 50us);
  // Later segments one per 50 us, whenever the driver comes back.
  EXPECT_EQ(send_while_ready(p, kStart + 50us), 1);
  EXPECT_EQ(send_while_ready(p, kStart + 60us), 0);
  EXPECT_EQ(send_while_ready(p, kStart + 300us), 5);
  // A pause of a second banks no more than one burst.
  EXPECT_EQ(send_while_ready(p, kStart + 1s), 20);
  // A slower rate (a window cut by a loss) keeps what was banked, up to its own burst.
  const Instant later = kStart + 2s;
  p.set_rate(200'000, UINT32_MAX, 20ms, kMss, later);
  p.set_rate(100'000, 100'000, 20ms, kMss, later);  // 6 MB/s, a burst of 10 segments
  EXPECT_EQ(send_while_ready(p, later), 10);
  EXPECT_EQ(send_while_ready(p, later + 166us), 0);
  EXPECT_EQ(send_while_ready(p, later + 167us), 1);
}

TEST(Pacer, WithoutARateEverythingLeaves) {
  Pacer p;
  EXPECT_EQ(send_while_ready(p, kStart), 1000);
  p.set_rate(200'000, UINT32_MAX, 0ms, kMss, kStart);
  EXPECT_EQ(send_while_ready(p, kStart), 1000);
}

}  // namespace
}  // namespace burrow::net
