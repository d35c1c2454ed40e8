#include "lib/netstack/tcp/congestion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <vector>

namespace burrow::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kMss = 1380;

// An ACK-clocked bulk sender on a simulated clock: every segment is acknowledged one RTT
// after it was sent, each ACK lets the sender fill its window again. `rtt_at(t)` gives
// the RTT a segment sent at t sees (and the sample its ACK carries).
struct Sim {
  explicit Sim(CongestionControl& c, Duration rtt = milliseconds(100))
      : cc(c), rtt_at([rtt](Instant) { return rtt; }) {}

  void send() {
    while (app_limit == 0 || seq_len(una, nxt) < app_limit) {
      if (seq_len(una, nxt) + kMss > cc.cwnd()) break;
      nxt += kMss;
      const Duration rtt = rtt_at(now);
      inflight.push_back({now + rtt, nxt, rtt});
    }
  }
  // Delivers the next ACK; returns false when nothing is in flight.
  bool step() {
    send();
    if (inflight.empty()) return false;
    const Flight f = inflight.front();
    inflight.pop_front();
    now = f.ack_at;
    AckSample ack;
    ack.now = now;
    ack.bytes_acked = seq_len(una, f.end);
    ack.srtt = f.rtt;
    ack.rtt_sample = f.rtt;
    ack.has_rtt_sample = true;
    una = f.end;
    ack.snd_una = una;
    ack.snd_nxt = nxt;
    ack.app_limited = app_limit != 0;
    ack.in_recovery = in_recovery;
    cc.on_ack(ack);
    return true;
  }
  void run_until(Instant until) {
    send();
    while (!inflight.empty() && inflight.front().ack_at <= until) step();
    now = until;
    send();
  }
  void run_for(Duration d) { run_until(now + d); }
  uint32_t flight() const { return seq_len(una, nxt); }
  double segments() const { return double(cc.cwnd()) / kMss; }

  struct Flight {
    Instant ack_at;
    Seq end;
    Duration rtt;
  };
  CongestionControl& cc;
  std::function<Duration(Instant)> rtt_at;
  Instant now{seconds(1000)};
  Seq una{1}, nxt{1};
  std::deque<Flight> inflight;
  uint32_t app_limit = 0;  // bytes in flight the application can fill; 0: unlimited
  bool in_recovery = false;
};

TEST(Congestion, InitialWindowPerRfc6928) {
  struct Case {
    uint32_t mss, iw;
  };
  for (auto c : {Case{536, 5360}, Case{1380, 13800}, Case{1460, 14600}, Case{9000, 18000}}) {
    EXPECT_EQ(CongestionControl::initial_window(c.mss), c.iw) << c.mss;
    EXPECT_EQ(NewReno(c.mss).cwnd(), c.iw);
    EXPECT_EQ(Cubic(c.mss).cwnd(), c.iw);
  }
  EXPECT_EQ(make_congestion_control(CongestionAlgorithm::cubic, kMss)->name(), "cubic");
  EXPECT_EQ(make_congestion_control(CongestionAlgorithm::new_reno, kMss)->name(), "newreno");
}

TEST(NewReno, SlowStartDoublesPerRoundTrip) {
  NewReno cc(kMss);
  Sim sim(cc);
  for (uint32_t expect : {20u, 40u, 80u, 160u}) {
    sim.run_for(milliseconds(100));
    EXPECT_EQ(cc.cwnd(), expect * kMss);
  }
  EXPECT_TRUE(cc.in_slow_start());
}

TEST(NewReno, HalvesOnLossThenGrowsOneSegmentPerRoundTrip) {
  NewReno cc(kMss);
  Sim sim(cc);
  sim.run_for(milliseconds(300));  // 80 segments
  ASSERT_EQ(sim.flight(), 80 * kMss);
  cc.on_congestion_event(sim.now, sim.flight());
  EXPECT_EQ(cc.ssthresh(), 40 * kMss);
  EXPECT_EQ(cc.cwnd(), 40 * kMss);
  // Data still in flight from before the loss is acknowledged in recovery: no growth.
  sim.in_recovery = true;
  sim.run_for(milliseconds(100));
  EXPECT_EQ(cc.cwnd(), 40 * kMss);
  sim.in_recovery = false;
  cc.on_recovery_exit(sim.now);
  for (uint32_t expect = 41; expect <= 45; ++expect) {
    sim.run_for(milliseconds(100));
    EXPECT_NEAR(sim.segments(), expect, 1.0);
  }
}

// Slow start until the window holds at least `segments`.
void grow(CongestionControl& cc, uint32_t segments) {
  Sim sim(cc);
  while (cc.cwnd() < segments * kMss) sim.step();
}

TEST(NewReno, TimeoutFallsToOneSegment) {
  NewReno cc(kMss);
  grow(cc, 30);
  cc.on_rto(Instant{}, 30 * kMss);
  EXPECT_EQ(cc.cwnd(), kMss);
  EXPECT_EQ(cc.ssthresh(), 15 * kMss);
  cc.on_rto(Instant{}, kMss);  // never below 2 segments
  EXPECT_EQ(cc.ssthresh(), 2 * kMss);
}

TEST(Congestion, NoGrowthWhileApplicationLimited) {
  for (auto algorithm : {CongestionAlgorithm::cubic, CongestionAlgorithm::new_reno}) {
    auto cc = make_congestion_control(algorithm, kMss);
    Sim sim(*cc);
    sim.app_limit = 4 * kMss;
    sim.run_for(seconds(5));
    EXPECT_EQ(cc->cwnd(), CongestionControl::initial_window(kMss)) << cc->name();
  }
}

TEST(Congestion, IdleRestartReturnsToTheInitialWindow) {
  NewReno cc(kMss);
  grow(cc, 200);
  Sim sim(cc);
  cc.on_congestion_event(sim.now, 200 * kMss);  // cwnd = ssthresh = 100 segments
  sim.run_for(milliseconds(100));
  ASSERT_EQ(cc.cwnd(), 101 * kMss);
  cc.on_idle_restart(sim.now);
  EXPECT_EQ(cc.cwnd(), CongestionControl::initial_window(kMss));
  EXPECT_EQ(cc.ssthresh(), 100 * kMss);  // above 3/4 of the window: kept

  NewReno small(kMss);
  Sim sim2(small);
  small.on_congestion_event(sim2.now, 8 * kMss);  // 4 segments
  sim2.run_for(milliseconds(300));
  ASSERT_EQ(small.cwnd(), 7 * kMss);
  small.on_idle_restart(sim2.now);
  EXPECT_EQ(small.cwnd(), 7 * kMss);              // below the initial window: kept
  EXPECT_EQ(small.ssthresh(), 7 * kMss * 3 / 4);  // raised to 3/4 of the window
}

TEST(Congestion, MssChangeKeepsWindowsInSegments) {
  NewReno cc(kMss);
  grow(cc, 40);
  cc.on_congestion_event(Instant{}, 40 * kMss);
  cc.set_mss(1000);
  EXPECT_EQ(cc.cwnd(), 20 * 1000u);
  EXPECT_EQ(cc.ssthresh(), 20 * 1000u);
}

// ---- CUBIC --------------------------------------------------------------------------

// Slow start to 1280 segments (a 140 Mbit/s path at 100 ms), then a loss with the whole
// window in flight.
constexpr double kWmax = 1280;

struct CubicAfterLoss : testing::Test {
  void SetUp() override {
    sim.run_for(milliseconds(700));
    ASSERT_EQ(cc.cwnd(), kWmax * kMss);
    cc.on_congestion_event(sim.now, sim.flight());
    cc.on_recovery_exit(sim.now);
    sim.step();  // the first ACK in congestion avoidance opens the epoch
    epoch_start = sim.now;
  }
  double w_cubic(double t) const {
    const double k = std::cbrt(kWmax * (1 - Cubic::kBeta) / Cubic::kC);
    return Cubic::kC * std::pow(t - k, 3) + kWmax;
  }
  Cubic cc{kMss};
  Sim sim{cc};
  Instant epoch_start;
};

TEST_F(CubicAfterLoss, ReducesToBetaTimesWmaxAndComputesK) {
  EXPECT_NEAR(sim.segments(), 896, 0.1);  // 0.7 · 1280
  EXPECT_EQ(cc.ssthresh(), uint32_t(kWmax * kMss * 0.7));
  EXPECT_DOUBLE_EQ(cc.w_max_segments(), kWmax);
  EXPECT_NEAR(cc.k_seconds(), std::cbrt((1280 - 896) / 0.4), 1e-3);  // 9.865 s
}

TEST_F(CubicAfterLoss, FollowsTheCubicCurveThroughConcaveAndConvexRegions) {
  std::vector<double> window;  // segments at each 100 ms, from t = 0
  window.push_back(sim.segments());
  for (int i = 1; i <= 140; ++i) {
    sim.run_until(epoch_start + milliseconds(100 * i));
    const double t = 0.1 * i;
    window.push_back(sim.segments());
    // The window aims one RTT ahead of the curve (§4.2), so it lies between W(t) and
    // W(t + RTT).
    EXPECT_GE(sim.segments(), w_cubic(t) - 1) << "t = " << t;
    EXPECT_LE(sim.segments(), w_cubic(t + 0.1) + 1) << "t = " << t;
  }
  const double k = cc.k_seconds();
  EXPECT_NEAR(window[size_t(std::round(k * 10))], kWmax, 2.0);  // the plateau at W_max
  // Concave before K: growth per second shrinks; convex after: it grows.
  auto growth = [&](int from) { return window[from * 10 + 10] - window[from * 10]; };
  EXPECT_GT(growth(0), growth(3));
  EXPECT_GT(growth(3), growth(6));
  EXPECT_GT(growth(6), growth(9));
  EXPECT_LT(growth(10), growth(12));
  EXPECT_LT(growth(12), growth(13));
}

TEST_F(CubicAfterLoss, FastConvergenceLowersWmaxOnALossBelowIt) {
  sim.run_until(epoch_start + seconds(1));
  const double w = sim.segments();
  ASSERT_LT(w, kWmax);
  cc.on_congestion_event(sim.now, sim.flight());
  EXPECT_NEAR(cc.w_max_segments(), w * (1 + Cubic::kBeta) / 2, 1e-9);
  EXPECT_NEAR(sim.segments(), 0.7 * sim.flight() / kMss, 0.01);
}

TEST_F(CubicAfterLoss, TimeoutRestartsWithAFlatCurve) {
  const uint32_t flight = sim.flight();
  const uint32_t cwnd = cc.cwnd();
  ASSERT_GT(flight, cwnd);  // the flight from before the loss is still out
  cc.on_rto(sim.now, flight);
  EXPECT_EQ(cc.cwnd(), kMss);
  EXPECT_EQ(cc.ssthresh(), uint32_t(cwnd * 0.7)) << "cut from the window, not the flight";
  sim.inflight.clear();  // all of it was lost
  sim.una = sim.nxt;
  while (cc.in_slow_start()) sim.step();
  sim.step();
  EXPECT_EQ(cc.k_seconds(), 0);
  EXPECT_NEAR(cc.w_max_segments(), double(cc.ssthresh()) / kMss, 1.0);
}

TEST_F(CubicAfterLoss, SpuriousReductionIsUndone) {
  sim.run_until(epoch_start + seconds(1));
  const uint32_t cwnd = cc.cwnd(), ssthresh = cc.ssthresh();
  const double w_max = cc.w_max_segments();
  cc.on_congestion_event(sim.now, sim.flight());
  ASSERT_LT(cc.cwnd(), cwnd);
  cc.on_spurious_reduction(sim.now);
  EXPECT_EQ(cc.cwnd(), cwnd);
  EXPECT_EQ(cc.ssthresh(), ssthresh);
  EXPECT_EQ(cc.w_max_segments(), w_max);
}

// With a small window and a short RTT, Reno would grow faster than the cubic curve: the
// window follows W_est, growing by alpha = 3(1 - 0.7)/(1 + 0.7) segments per RTT.
TEST(Cubic, RenoFriendlyRegionOnShortPaths) {
  Cubic cc(kMss);
  Sim sim(cc, milliseconds(5));
  sim.run_for(milliseconds(15));  // 80 segments
  ASSERT_EQ(cc.cwnd(), 80 * kMss);
  cc.on_congestion_event(sim.now, sim.flight());
  cc.on_recovery_exit(sim.now);
  const double alpha = 3 * (1 - Cubic::kBeta) / (1 + Cubic::kBeta);
  sim.step();
  const double start = sim.segments();
  const Instant t0 = sim.now;
  sim.run_until(t0 + milliseconds(5 * 20));
  // The cubic curve would give under 2 segments of growth in these 100 ms.
  EXPECT_NEAR(sim.segments() - start, 20 * alpha, 1.5);
}

// HyStart++: when the RTT of a round rises by more than the threshold, slow start turns
// conservative (a quarter of the growth), and ends after 5 such rounds.
TEST(Cubic, HyStartLeavesSlowStartWhenTheRttRises) {
  Cubic cc(kMss);
  Sim sim(cc);
  const Instant rise = sim.now + milliseconds(300);
  sim.rtt_at = [&](Instant sent) { return sent < rise ? milliseconds(100) : milliseconds(120); };
  while (!cc.in_conservative_slow_start() && sim.now < rise + seconds(1)) sim.step();
  ASSERT_TRUE(cc.in_conservative_slow_start());
  EXPECT_GE(sim.now, rise + milliseconds(120));  // only once the higher RTT was measured
  // Plain slow start would have doubled every round since the rise; CSS holds it back.
  const Instant css_start = sim.now;
  const double at_css = sim.segments();
  sim.run_until(css_start + milliseconds(120));
  EXPECT_LT(sim.segments(), at_css * 1.3);
  while (cc.in_slow_start() && sim.now < css_start + seconds(2)) sim.step();
  EXPECT_FALSE(cc.in_slow_start());
  EXPECT_FALSE(cc.in_conservative_slow_start());
  EXPECT_NEAR(double(cc.cwnd()), double(cc.ssthresh()), kMss);
  // Five rounds of at most +25 % each.
  EXPECT_LT(sim.segments(), at_css * std::pow(1.25, 6));
  EXPECT_GE(sim.now, css_start + milliseconds(4 * 120));
}

TEST(Cubic, HyStartResumesSlowStartWhenTheRttFallsBack) {
  Cubic cc(kMss);
  Sim sim(cc);
  const Instant rise = sim.now + milliseconds(300), fall = rise + milliseconds(120);
  sim.rtt_at = [&](Instant sent) {
    return sent >= rise && sent < fall ? milliseconds(120) : milliseconds(100);
  };
  sim.run_for(milliseconds(420));
  ASSERT_TRUE(cc.in_conservative_slow_start());
  sim.run_for(milliseconds(220));
  EXPECT_FALSE(cc.in_conservative_slow_start());
  EXPECT_TRUE(cc.in_slow_start());
}

}  // namespace
}  // namespace burrow::net
