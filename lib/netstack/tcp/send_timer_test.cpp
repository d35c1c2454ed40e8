#include "lib/netstack/tcp/send_timer.hpp"

#include <gtest/gtest.h>

namespace burrow::net {
namespace {

using namespace std::chrono_literals;
using Kind = SendTimer::Kind;

constexpr Instant kStart{1s};

// Each kind fires once, at its deadline and not before; re-arming replaces the kind and
// the deadline together, so a stale kind can never fire at another kind's time.
TEST(SendTimer, FiresTheArmedKindOnceAtItsDeadline) {
  for (Kind kind : {Kind::syn_ack, Kind::retransmit, Kind::tail_probe, Kind::persist}) {
    SendTimer t;
    t.arm(Kind::retransmit, kStart + 1s);
    t.arm(kind, kStart + 200ms);
    EXPECT_EQ(t.at(), kStart + 200ms);
    EXPECT_EQ(t.take_expired(kStart + 199ms), Kind::none);
    EXPECT_TRUE(t.is(kind));
    EXPECT_EQ(t.take_expired(kStart + 200ms), kind);
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.at(), kNever);
    EXPECT_EQ(t.take_expired(kStart + 10s), Kind::none);
  }
}

TEST(SendTimer, StoppedOrArmedWithNothingItNeverFires) {
  SendTimer t;
  EXPECT_EQ(t.at(), kNever);
  t.arm(Kind::persist, kStart);
  t.stop();
  EXPECT_EQ(t.take_expired(kNever), Kind::none);
  t.arm(Kind::none, kStart);  // no kind, no deadline
  EXPECT_EQ(t.at(), kNever);
}

}  // namespace
}  // namespace burrow::net
