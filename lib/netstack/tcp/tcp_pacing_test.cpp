// Pacing on a script: what a batch of ACKs frees leaves as one burst, then at the rate.
#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

constexpr size_t kSeg = 1380 - 12;  // a full segment's payload beside timestamps

using Pacing = TcpScript;

// The first flight of 10 segments, then its ACKs in one batch, one per segment: slow
// start lets 20 segments go. At twice cwnd per SRTT (10 ms) a segment takes 250 us; one
// burst of an initial window leaves at once, the other ten follow one by one at that
// spacing, each on the pacing timer, and the round has left within half an SRTT.
TEST_F(Pacing, WhatABatchOfAcksFreesLeavesAsOneBurstThenAtTheRate) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(300 * kSeg, 10, c, flight));
  for (const Sent& s : flight) ack(s.seg.seq + uint32_t(kSeg));
  size_t burst = 0;
  for (; !nothing_sent(); ++burst) out();
  EXPECT_EQ(burst, 10u);
  const Instant round_start = now_;
  std::vector<Duration> gaps;
  Instant last = now_;
  while (gaps.size() < 10 && now_ < round_start + rtt_) {
    const Instant next = layer_.next_deadline();
    ASSERT_LT(next, now_ + 1ms) << "the pacing timer is armed";
    advance(next - now_);
    size_t sent = 0;
    for (; !nothing_sent(); ++sent) out();
    if (sent == 0) continue;
    EXPECT_EQ(sent, 1u) << "one segment per pacing interval";
    gaps.push_back(now_ - last);
    last = now_;
  }
  ASSERT_EQ(gaps.size(), 10u);
  for (Duration gap : gaps) {
    EXPECT_GE(gap, 240us);
    EXPECT_LE(gap, 260us);
  }
  EXPECT_LE(now_ - round_start, rtt_ / 2);
}

// After a pause the bucket holds one burst again, and no more: a write after 100 ms of
// silence (less than an RTO, so cwnd keeps what the first round's ACKs gave it, more than
// ten segments) sends ten segments back to back at once, and the rest of the window
// after them, at the rate.
TEST_F(Pacing, APauseBanksOneBurstOnly) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(10 * kSeg, 10, c, flight));
  for (const Sent& s : flight) ack(s.seg.seq + uint32_t(kSeg));
  advance(100ms);
  ASSERT_TRUE(c->write(pattern(30 * kSeg)));
  size_t at_once = 0;
  for (; !nothing_sent(); ++at_once) out();
  EXPECT_EQ(at_once, 10u);
  advance(rtt_ / 2);
  size_t later = 0;
  for (; !nothing_sent(); ++later) out();
  EXPECT_GE(later, 1u) << "the rest of the window, paced";
}

// Recovery is not paced: PRR meters it per ACK, and the fast retransmission goes the
// moment the third SACK arrives, though the pacer has just held the round's new data.
TEST_F(Pacing, TheFastRetransmissionIsNotHeld) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(300 * kSeg, 10, c, flight));
  for (const Sent& s : flight) ack(s.seg.seq + uint32_t(kSeg));
  std::vector<Sent> round;
  while (!nothing_sent()) round.push_back(out());
  ASSERT_EQ(round.size(), 10u) << "one burst; the pacer holds the rest";
  advance(2ms);  // eight more, one per 250 us
  while (!nothing_sent()) round.push_back(out());
  ASSERT_GE(round.size(), 14u);
  // The SACKs come while the pacer still holds the rest of the round (a short path).
  const Seq hole = round[0].seg.seq;
  const uint32_t tsval = round.back().seg.options.timestamps->value;
  for (size_t i = 1; i <= 3; ++i) {
    TcpOptions o;
    o.timestamps = TcpTimestamps{peer_tsval(), tsval};
    o.sack_count = 1;
    o.sack[0] = {round[1].seg.seq, round[i].seg.seq + uint32_t(kSeg)};
    ack(hole, o);
  }
  bool resent = false;
  while (!nothing_sent()) resent |= out().seg.seq == hole;
  EXPECT_TRUE(resent);
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 1u);
}

}  // namespace
}  // namespace burrow::net::testing
