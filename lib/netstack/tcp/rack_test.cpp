#include "lib/netstack/tcp/rack.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant t0{seconds(500)};
constexpr Duration kMinRtt = milliseconds(100);
constexpr Duration kSrtt = milliseconds(120);

struct Segment {
  Instant sent;
  Seq end;
  bool retransmitted = false;
};

// Three segments sent 1 ms apart; the third is SACKed 100 ms after it was sent.
struct RackFixture {
  RackFixture(uint32_t sacked_segments = 1, bool in_recovery = false) {
    rack.on_delivered(c.sent, c.end, false, c.sent + milliseconds(100), kMinRtt);
    rack.on_ack_done({.snd_una = Seq(0),
                      .snd_nxt = Seq(300),
                      .sacked_segments = sacked_segments,
                      .in_recovery = in_recovery,
                      .min_rtt = kMinRtt,
                      .srtt = kSrtt});
  }
  Rack rack;
  Segment a{t0, Seq(100)}, b{t0 + milliseconds(1), Seq(200)}, c{t0 + milliseconds(2), Seq(300)};
};

TEST(Rack, LossAfterOneRttPlusTheReorderingWindow) {
  struct Case {
    const char* what;
    uint32_t sacked;
    bool in_recovery;
    Duration reo_wnd;
  };
  const Case cases[] = {
      {"first SACK: wait min_RTT/4", 1, false, milliseconds(25)},
      {"DupThresh segments SACKed: at once", 3, false, Duration{0}},
      {"in recovery: at once", 1, true, Duration{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RackFixture f(c.sacked, c.in_recovery);
    EXPECT_EQ(f.rack.reo_wnd(), c.reo_wnd);
    // A was sent 2 ms before C, whose RTT was 100 ms: A is due at t0 + 100 + reo_wnd.
    const Instant due = t0 + milliseconds(100) + c.reo_wnd;
    Duration wait;
    EXPECT_FALSE(f.rack.is_lost(f.a.sent, f.a.end, due - milliseconds(1), &wait));
    EXPECT_EQ(wait, milliseconds(1));
    EXPECT_TRUE(f.rack.is_lost(f.a.sent, f.a.end, due, &wait));
    // C itself, and anything sent after it, are not judged.
    EXPECT_FALSE(f.rack.is_lost(f.c.sent, f.c.end, due + seconds(1), &wait));
    EXPECT_EQ(wait, Rack::kNoWait);
    EXPECT_FALSE(f.rack.is_lost(f.c.sent + milliseconds(1), Seq(400), due + seconds(1), &wait));
  }
}

TEST(Rack, ReorderingWidensTheWindowEvenInRecovery) {
  RackFixture f;
  // B arrives after C although it was sent first: reordering.
  f.rack.on_delivered(f.b.sent, f.b.end, false, t0 + milliseconds(101), kMinRtt);
  f.rack.on_ack_done({.snd_una = Seq(0),
                      .snd_nxt = Seq(300),
                      .sacked_segments = 2,
                      .in_recovery = true,
                      .min_rtt = kMinRtt,
                      .srtt = kSrtt});
  EXPECT_TRUE(f.rack.reordering_seen());
  EXPECT_EQ(f.rack.reo_wnd(), milliseconds(25));
}

// One ACK that SACKs B and C together reports them in any order: not reordering.
TEST(Rack, SegmentsOfOneAckInAnyOrderAreNotReordering) {
  Rack rack;
  const Segment b{t0, Seq(200)}, c{t0 + milliseconds(1), Seq(300)};
  rack.on_delivered(c.sent, c.end, false, t0 + milliseconds(100), kMinRtt);
  rack.on_delivered(b.sent, b.end, false, t0 + milliseconds(100), kMinRtt);
  rack.on_ack_done({.snd_una = Seq(0),
                    .snd_nxt = Seq(300),
                    .sacked_segments = 2,
                    .in_recovery = true,
                    .min_rtt = kMinRtt,
                    .srtt = kSrtt});
  EXPECT_FALSE(rack.reordering_seen());
  EXPECT_EQ(rack.reo_wnd(), Duration{0});
}

TEST(Rack, DsacksGrowTheWindowUpToSrtt) {
  RackFixture f;
  std::vector<Duration> windows;
  Seq una(0);
  for (int round = 0; round < 6; ++round) {
    // One D-SACK per round trip counts; a second within the round does not.
    const Rack::AckDone with_dsack{
        .snd_una = una, .snd_nxt = una + 100, .dsack = true, .min_rtt = kMinRtt, .srtt = kSrtt};
    f.rack.on_ack_done(with_dsack);
    f.rack.on_ack_done(with_dsack);
    windows.push_back(f.rack.reo_wnd());
    una += 100;
  }
  EXPECT_EQ(windows,
            (std::vector<Duration>{milliseconds(50), milliseconds(75), milliseconds(100),
                                   milliseconds(120), milliseconds(120), milliseconds(120)}));
  // After 16 recoveries without D-SACK it returns to min_RTT/4.
  for (int i = 0; i < 16; ++i) {
    f.rack.on_ack_done({.snd_una = una,
                        .snd_nxt = una + 100,
                        .recovery_ended = true,
                        .min_rtt = kMinRtt,
                        .srtt = kSrtt});
  }
  EXPECT_EQ(f.rack.reo_wnd(), milliseconds(25));
}

TEST(Rack, DetectsALostRetransmission) {
  Rack rack;
  const Instant rexmit = t0 + seconds(1);
  // A's retransmission is acknowledged only 10 ms after it was sent, faster than any
  // RTT: that ACK answers the original, so it says nothing about the retransmission.
  rack.on_delivered(rexmit, Seq(100), true, rexmit + milliseconds(10), kMinRtt);
  EXPECT_FALSE(rack.has_reference());
  // B was retransmitted at the same time; new data D sent 5 ms later is SACKed, so
  // B's retransmission, still unacknowledged, is lost too.
  const Instant d_sent = rexmit + milliseconds(5);
  rack.on_delivered(d_sent, Seq(500), false, d_sent + milliseconds(100), kMinRtt);
  rack.on_ack_done({.snd_una = Seq(0),
                    .snd_nxt = Seq(500),
                    .sacked_segments = 1,
                    .in_recovery = true,
                    .min_rtt = kMinRtt,
                    .srtt = kSrtt});
  Duration wait;
  EXPECT_FALSE(rack.is_lost(rexmit, Seq(200), rexmit + milliseconds(99), &wait));
  EXPECT_TRUE(rack.is_lost(rexmit, Seq(200), rexmit + milliseconds(100), &wait));
}

TEST(TailLossProbe, ConcludesOnTheAckThatCoversIt) {
  struct Case {
    const char* what;
    bool retransmission;
    Seq ack;
    bool dsack;
    TailLossProbe::Outcome outcome;
  };
  using O = TailLossProbe::Outcome;
  const Case cases[] = {
      {"retransmitted tail arrives once: loss repaired", true, Seq(1000), false, O::repaired_loss},
      {"retransmitted tail was a duplicate", true, Seq(1000), true, O::no_loss},
      {"new-data probe acknowledged", false, Seq(1000), false, O::none},
      {"ACK below the probe", true, Seq(900), false, O::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TailLossProbe tlp;
    tlp.on_probe_sent(Seq(1000), c.retransmission);
    EXPECT_TRUE(tlp.outstanding());
    EXPECT_EQ(tlp.on_ack(c.ack, c.dsack), c.outcome);
    EXPECT_EQ(tlp.outstanding(), c.ack == Seq(900));
  }
}

}  // namespace
}  // namespace burrow::net
