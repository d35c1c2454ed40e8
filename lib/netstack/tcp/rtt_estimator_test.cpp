#include "lib/netstack/tcp/rtt_estimator.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RttEstimator, StartsAtOneSecond) {
  RttEstimator est;
  EXPECT_FALSE(est.has_sample());
  EXPECT_EQ(est.rto(), seconds(1));
}

// Each row feeds samples in order and checks SRTT, RTTVAR and RTO after the last,
// computed by hand from RFC 6298 §2.2-2.3 (and Appendix G of RFC 7323 for the gains).
TEST(RttEstimator, FollowsRfc6298) {
  struct Case {
    const char* what;
    std::vector<Duration> samples;
    uint32_t per_rtt;
    Duration srtt, rttvar, rto;
  };
  const std::vector<Case> cases = {
      {"first sample",
       {milliseconds(100)},
       1,
       milliseconds(100),
       milliseconds(50),
       milliseconds(300)},
      // RTTVAR = 3/4·50 + 1/4·|100 − 200| = 62.5; SRTT = 7/8·100 + 1/8·200 = 112.5
      {"second sample",
       {milliseconds(100), milliseconds(200)},
       1,
       microseconds(112500),
       microseconds(62500),
       microseconds(362500)},
      // RTTVAR = 7/8·50 + 1/8·100 = 56.25; SRTT = 15/16·100 + 1/16·200 = 106.25
      {"gains divided by 2",
       {milliseconds(100), milliseconds(200)},
       2,
       microseconds(106250),
       microseconds(56250),
       microseconds(331250)},
      {"floor of 200 ms",
       {milliseconds(10)},
       1,
       milliseconds(10),
       milliseconds(5),
       milliseconds(200)},
      // A steady RTT drives RTTVAR to zero (to within integer rounding of a few ns):
      // the RTO becomes SRTT + G, or the floor.
      {"steady 20 ms", std::vector<Duration>(200, milliseconds(20)), 1, milliseconds(20),
       Duration{0}, milliseconds(200)},
      {"steady 300 ms", std::vector<Duration>(200, milliseconds(300)), 1, milliseconds(300),
       Duration{0}, milliseconds(301)},
      {"ceiling of 120 s", {seconds(100)}, 1, seconds(100), seconds(50), seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RttEstimator est;
    for (Duration s : c.samples) est.on_sample(s, c.per_rtt);
    EXPECT_EQ(est.srtt(), c.srtt);
    EXPECT_NEAR(double(est.rttvar().count()), double(c.rttvar.count()), 4.0);
    EXPECT_EQ(est.rto(), c.rto);
  }
}

TEST(RttEstimator, BacksOffUntilTheCeilingAndResetsOnANewSample) {
  RttEstimator est;
  est.on_sample(milliseconds(100));  // RTO 300 ms
  const std::vector<Duration> expect = {
      milliseconds(600),  milliseconds(1200),  milliseconds(2400),  milliseconds(4800),
      milliseconds(9600), milliseconds(19200), milliseconds(38400), milliseconds(76800),
      seconds(120),       seconds(120)};
  for (Duration e : expect) {
    est.on_timeout();
    EXPECT_EQ(est.rto(), e);
  }
  for (int i = 0; i < 100; ++i) est.on_timeout();
  EXPECT_EQ(est.rto(), seconds(120));
  est.on_sample(milliseconds(100));
  EXPECT_EQ(est.backoffs(), 0u);
  EXPECT_LT(est.rto(), seconds(1));
}

TEST(RttEstimator, HandshakeRetransmissionMeansThreeSecondsUnlessMeasured) {
  RttEstimator est;
  est.on_timeout();  // the SYN-ACK timed out
  est.on_handshake_retransmitted();
  EXPECT_EQ(est.rto(), seconds(3));
  RttEstimator measured;
  measured.on_sample(milliseconds(50));  // e.g. from the final ACK's timestamp
  measured.on_handshake_retransmitted();
  EXPECT_EQ(measured.rto(), milliseconds(200));
}

TEST(RttEstimator, KeepsTheSmallestSample) {
  RttEstimator est;
  for (int ms : {80, 40, 60, 45}) est.on_sample(milliseconds(ms));
  EXPECT_EQ(est.min_rtt(), milliseconds(40));
}

TEST(Timestamps, EchoGivesTheRttAcrossTheWrap) {
  struct Case {
    uint32_t now, tsecr;
    std::optional<Duration> rtt;
  };
  const Case cases[] = {
      {1000, 900, milliseconds(100)}, {5, 0xfffffffb, milliseconds(10)},  // across the wrap
      {1000, 1000, milliseconds(0)},  {900, 1000, std::nullopt},          // from the future
      {200000, 10000, std::nullopt},                                      // older than any RTO
  };
  for (const auto& c : cases) EXPECT_EQ(rtt_from_echo(c.now, c.tsecr), c.rtt) << c.now;
}

TEST(Timestamps, TickEveryMillisecondFromTheOffset) {
  const Instant t0{seconds(1000)};
  const uint32_t a = timestamp_now(t0, 0xfffffff0);
  EXPECT_EQ(a, uint32_t(1000000 + 0xfffffff0u));
  EXPECT_EQ(timestamp_now(t0 + microseconds(999), 0xfffffff0), a);
  EXPECT_EQ(timestamp_now(t0 + milliseconds(25), 0xfffffff0), a + 25);
}

}  // namespace
}  // namespace burrow::net
