// Pacing on a script: what a batch of ACKs frees leaves as one burst, then at the rate.
#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

constexpr size_t kSeg = 1380 - 12;  // a full segment's payload beside timestamps

class Pacing : public TcpScript {
 protected:
  // Takes what leaves within `within` from now, at once and on the pacing timer: the
  // gaps between the sends that the timer let go, and how many went at once.
  std::vector<Duration> paced_gaps(Duration within, size_t* at_once = nullptr,
                                   std::vector<Sent>* taken = nullptr) {
    const Instant end = now_ + within;
    size_t first = 0;
    for (; !nothing_sent(); ++first) keep(out(), taken);
    if (at_once) *at_once = first;
    std::vector<Duration> gaps;
    Instant last = now_;
    while (layer_.next_deadline() <= end) {
      advance(layer_.next_deadline() - now_);
      size_t sent = 0;
      for (; !nothing_sent(); ++sent) keep(out(), taken);
      if (sent == 0) continue;
      EXPECT_EQ(sent, 1u) << "one segment per pacing interval";
      gaps.push_back(now_ - last);
      last = now_;
    }
    return gaps;
  }

 private:
  static void keep(Sent s, std::vector<Sent>* taken) {
    if (taken) taken->push_back(std::move(s));
  }
};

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

// The rate comes from an RTT timed by the clock, not by timestamps, whose 1 ms tick on a
// path of a quarter of that measures 0 or 1 ms (not paced at all, or at a quarter of
// the rate). Slow start on a 250 us path, round by round: the third round has 80
// segments; a burst of 64 KiB leaves at once and the rest one by one at twice cwnd per
// 250 us.
TEST_F(Pacing, ASubMillisecondPathIsPacedAtItsOwnRtt) {
  rtt_ = 250us;
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(1000 * kSeg, 10, c, flight));
  for (int round = 0; round < 3; ++round) {
    // The application refills the send buffer as each ACK frees it, so the sender is
    // never short of data (cwnd grows only while the window is used).
    for (const Sent& s : flight) {
      ack(s.seg.seq + uint32_t(kSeg));
      (void)c->write(pattern(3 * kSeg));
    }
    std::vector<Sent> next;
    size_t at_once = 0;
    const std::vector<Duration> gaps = paced_gaps(rtt_, &at_once, &next);
    ASSERT_EQ(next.size(), 2 * flight.size()) << "round " << round;
    if (round < 2) {
      EXPECT_EQ(at_once, next.size()) << "within one burst";
    } else {
      EXPECT_EQ(at_once, 64 * 1024 / kSeg) << "a burst of 64 KiB";
      ASSERT_EQ(gaps.size(), next.size() - at_once);
      const Duration interval = rtt_ / (2 * 80);  // 1.5625 us
      // The first waits only for what the burst's last segment overdrew.
      EXPECT_LE(gaps[0], interval);
      for (size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], interval * 9 / 10) << i;
        EXPECT_LE(gaps[i], interval * 11 / 10) << i;
      }
    }
    flight = std::move(next);
    now_ += rtt_;
  }
}

// An ACK that a reordering path held back stands for a long RTT, but it is one of the
// window's samples: RFC 7323 Appendix G expects one per two segments of the flight it
// answers. The first flight of ten is acknowledged by one ACK that came 8 ms late (an 18
// ms sample): weighed as one of five samples SRTT moves to 10.2 ms and the next round
// is paced at 255 us a segment. Counted against the flight left after it (none), it
// would weigh as a whole window's sample and SRTT would jump to 11 ms (275 us).
TEST_F(Pacing, ALateAckMovesTheRateAsOneOfItsWindowsSamples) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(300 * kSeg, 10, c, flight));
  now_ += 8ms;
  ack(flight.back().seg.seq + uint32_t(kSeg));
  size_t at_once = 0;
  const std::vector<Duration> gaps = paced_gaps(rtt_, &at_once);
  EXPECT_EQ(at_once, 10u);
  ASSERT_EQ(gaps.size(), 10u);
  for (Duration gap : gaps) {
    EXPECT_GE(gap, 250us);
    EXPECT_LE(gap, 260us);
  }
}

}  // namespace
}  // namespace burrow::net::testing
