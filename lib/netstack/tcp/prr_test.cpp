#include "lib/netstack/tcp/prr.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

constexpr uint32_t kMss = 1000;

// One loss in a window of 20 segments, ssthresh 14 (CUBIC's 0.7): as the 19 others are
// delivered one per ACK, PRR sends 14 segments in all, never two on one ACK: about
// 0.7 per ACK while pipe is above ssthresh, then one per ACK holding pipe there.
TEST(Prr, SpreadsTheReductionOverTheRecoveryRound) {
  Prr prr;
  prr.start(20 * kMss, 14 * kMss, kMss);
  uint32_t pipe = 19 * kMss;  // the lost segment has left the pipe
  uint32_t sent = 0;
  std::vector<uint32_t> per_ack;
  for (int ack = 0; ack < 19; ++ack) {
    pipe -= kMss;
    uint32_t n = 0;
    for (uint32_t q = prr.on_ack(kMss, pipe); q >= kMss; q = prr.quota()) {
      prr.on_sent(kMss);
      pipe += kMss;
      n += 1;
    }
    per_ack.push_back(n);
    sent += n;
  }
  EXPECT_EQ(per_ack[0], 1u);                    // the fast retransmission goes out at once
  EXPECT_EQ(sent, 14u);                         // ceil(19 · 14 / 20) = 14
  for (uint32_t n : per_ack) EXPECT_LE(n, 1u);  // never a burst
  EXPECT_EQ(pipe, 14 * kMss);                   // recovery ends with pipe at ssthresh
}

// After heavy loss pipe is far below ssthresh: each ACK may send what it delivered
// plus one segment, so the window regrows like slow start, and never past ssthresh.
TEST(Prr, SlowStartBoundWhenPipeIsBelowSsthresh) {
  struct Case {
    uint32_t delivered, pipe, expect;
  };
  Prr prr;
  prr.start(20 * kMss, 10 * kMss, kMss);
  const std::vector<Case> steps = {
      {kMss, 2 * kMss, 2 * kMss},  // delivered 1 + 1
      {kMss, 4 * kMss, 2 * kMss},  // after sending 2: (2 − 2, 1) + 1
      {kMss, 9 * kMss, 1 * kMss},  // capped by ssthresh − pipe
      {kMss, 10 * kMss, 0},        // at ssthresh: nothing, except...
  };
  for (const auto& s : steps) {
    EXPECT_EQ(prr.on_ack(s.delivered, s.pipe), s.expect) << s.pipe;
    prr.on_sent(s.expect);
  }
  Prr fresh;
  fresh.start(20 * kMss, 10 * kMss, kMss);
  EXPECT_EQ(fresh.on_ack(0, 15 * kMss), kMss);  // ...the first ACK's retransmission
}

}  // namespace
}  // namespace burrow::net
