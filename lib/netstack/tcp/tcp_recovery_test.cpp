// Loss recovery on a script: how much PRR sends per ACK, and RACK finding a loss by time.
#include <algorithm>

#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

constexpr size_t kSeg = 1380 - 12;  // a full segment's payload beside timestamps

using Recovery = TcpScript;
constexpr size_t kInitialWindow = 10;  // segments

// An ACK echoing the timestamp of `s` (the last segment that arrived in order, as
// RFC 7323 has it), SACKing [left, right) when given.
TcpOptions echoing(uint32_t tsval, const Sent& s, Seq left = {}, Seq right = {}) {
  TcpOptions o;
  o.timestamps = TcpTimestamps{tsval, s.seg.options.timestamps->value};
  if (left != right) {
    o.sack_count = 1;
    o.sack[0] = {left, right};
  }
  return o;
}

// One loss in a flight of 22 segments: from the ACK that starts recovery on, each ACK
// that delivers one segment earns ssthresh/RecoverFS of a segment (RFC 6937), with
// CUBIC's ssthresh of 0.7·flight: the sender keeps sending at about 0.7 segments per
// ACK while pipe is above ssthresh, never a burst and never a silence (cwnd − pipe
// alone would send nothing until pipe had drained to cwnd).
TEST_F(Recovery, PrrSendsInProportionToWhatEachAckDelivered) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(200 * kSeg)));
  // A clean first round, one ACK per segment, a millisecond apart (the pacing rate lets
  // the two segments each of them frees leave in that time): slow start doubles cwnd to
  // 20 segments.
  std::vector<Sent> first;
  while (!nothing_sent()) first.push_back(out());
  ASSERT_EQ(first.size(), 10u);
  now_ += rtt_;
  std::vector<Sent> flight;
  for (const Sent& s : first) {
    now_ += 1ms;
    ack(s.seg.seq + uint32_t(kSeg), echoing(peer_tsval(), s));
    while (!nothing_sent()) flight.push_back(out());
  }
  ASSERT_EQ(flight.size(), 20u);
  // The first segment of the round is lost; the others arrive one by one. The first two
  // SACKs leave pipe below cwnd and may let new segments out.
  now_ += rtt_;
  const Seq lost = flight[0].seg.seq;
  for (size_t i = 1; i <= 2; ++i) {
    ack(lost,
        echoing(peer_tsval(), first.back(), flight[1].seg.seq, flight[i].seg.seq + uint32_t(kSeg)));
    while (!nothing_sent()) flight.push_back(out());
  }
  ASSERT_GE(flight.size(), 20u);
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 0u);
  // RFC 6937 in bytes: after k ACKs, prr_out may reach ceil(prr_delivered · ssthresh /
  // RecoverFS), in whole segments, and the first ACK sends the retransmission anyway.
  const uint64_t recover_fs = flight.size() * kSeg;
  // CUBIC's β times cwnd (20 segments; the flight has the two sent by limited transmit).
  const uint64_t ssthresh = 20 * kSeg * 7 / 10;
  auto total = [&](uint64_t k) -> uint64_t {
    if (k == 0) return 0;
    const uint64_t earned = (k * kSeg * ssthresh + recover_fs - 1) / recover_fs;
    return std::max<uint64_t>(1, earned / kSeg);
  };
  for (size_t k = 1; k <= 7; ++k) {  // while pipe is above ssthresh
    SCOPED_TRACE(k);
    ack(lost, echoing(peer_tsval(), first.back(), flight[1].seg.seq,
                      flight[k + 2].seg.seq + uint32_t(kSeg)));
    std::vector<Sent> sent;
    while (!nothing_sent()) sent.push_back(out());
    const size_t expect = size_t(total(k) - total(k - 1));
    ASSERT_EQ(sent.size(), expect);
    if (k == 1) {
      EXPECT_EQ(sent[0].seg.seq, lost) << "the fast retransmission comes first";
    } else if (expect == 1) {
      EXPECT_TRUE(seq_gt(sent[0].seg.seq, lost)) << "then new data";
    }
    for (Sent& s : sent) flight.push_back(std::move(s));
  }
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 1u);
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
}

// A single SACK above a hole, and no more ACKs for now: without three duplicate ACKs the
// hole is retransmitted once its RTT plus RACK's reordering window of min_RTT/4
// (10 ms / 4) has passed, well before a tail loss probe or the RTO would fire.
TEST_F(Recovery, RackRetransmitsAfterTheReorderingWindowWithoutDupThresh) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(12 * kSeg, kInitialWindow, c, flight));
  Sent handshake;  // what the SACK echoes: nothing arrived in order since the handshake
  handshake.seg.options.timestamps = TcpTimestamps{our_ts_, 0};
  ack(flight[0].seg.seq,
      echoing(peer_tsval(), handshake, flight[1].seg.seq, flight[1].seg.seq + uint32_t(kSeg)));
  // One SACK may be reordering: the SACKed segment's room goes to new data, not the hole.
  Sent fresh = out();
  EXPECT_EQ(fresh.seg.seq, flight.back().seg.seq + uint32_t(kSeg));
  EXPECT_TRUE(nothing_sent());
  advance(2ms);
  EXPECT_TRUE(nothing_sent());
  advance(500us);
  ASSERT_FALSE(nothing_sent());
  Sent repair = out();
  EXPECT_EQ(repair.seg.seq, flight[0].seg.seq);
  EXPECT_EQ(repair.seg.payload.size(), kSeg);
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 1u);
  EXPECT_EQ(layer_.counters()[TcpEvent::tail_probes], 0u);
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
  // Everything arrives: recovery ends and the rest is sent without further repair.
  now_ += rtt_;
  ack(our_nxt_);
  const uint64_t retransmissions = layer_.counters()[TcpEvent::retransmissions];
  while (!nothing_sent()) {
    now_ += 1ms;
    ack(out().seg.seq + uint32_t(kSeg));
  }
  advance(1s);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(layer_.counters()[TcpEvent::retransmissions], retransmissions);
}

// Once the path has reordered a segment, three SACKed segments above a hole no longer
// mark it lost at once: RACK gives it min_RTT/4 more, as the reordering may recur.
TEST_F(Recovery, AfterReorderingTheHoleWaitsForRackInsteadOfDupThresh) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(30 * kSeg, kInitialWindow, c, flight));
  Sent handshake;
  handshake.seg.options.timestamps = TcpTimestamps{our_ts_, 0};
  const Seq s0 = flight[0].seg.seq, s1 = flight[1].seg.seq, s2 = flight[2].seg.seq;
  // Segment 1 overtakes segment 0: reordering, not loss.
  ack(s0, echoing(peer_tsval(), handshake, s1, s2));
  ack(s2, echoing(peer_tsval(), flight[1]));
  drain();
  // Segment 2 is lost; 3, 4 and 5 arrive.
  auto repaired = [&] {
    bool seen = false;
    while (!nothing_sent()) seen |= out().seg.seq == s2;
    return seen;
  };
  for (size_t i = 3; i <= 5; ++i) {
    ack(s2,
        echoing(peer_tsval(), flight[1], flight[3].seg.seq, flight[i].seg.seq + uint32_t(kSeg)));
    EXPECT_FALSE(repaired()) << i;
  }
  advance(3ms);
  EXPECT_TRUE(repaired());
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
}

// Segment 0 is only late: three segments after it are SACKed first, recovery starts and
// resends it. The ACK that then covers it tells, by its echo, which copy filled the
// hole: the original's timestamp proves the recovery spurious (Eifel detection). When
// the retransmission overtook the original, the echo is the retransmission's, and the
// D-SACK for the original's late arrival proves it instead. Proved, the window is given
// back and the next round is sent at the full window; else it stays reduced.
TEST_F(Recovery, AProvedSpuriousRecoveryGivesItsReductionBack) {
  enum class Proof { eifel, dsack, none };
  for (const Proof proof : {Proof::eifel, Proof::dsack, Proof::none}) {
    SCOPED_TRACE(int(proof));
    peer_port_ += 1;
    std::shared_ptr<TcpConnection> c;
    std::vector<Sent> flight;
    ASSERT_NO_FATAL_FAILURE(start(60 * kSeg, kInitialWindow, c, flight));
    Sent handshake;
    handshake.seg.options.timestamps = TcpTimestamps{our_ts_ - 10, 0};
    const Seq s0 = flight[0].seg.seq, s1 = flight[1].seg.seq;
    std::optional<Sent> repair;
    for (size_t i = 1; i <= 3; ++i) {
      ack(s0, echoing(peer_tsval(), handshake, s1, flight[i].seg.seq + uint32_t(kSeg)));
      while (!nothing_sent()) {
        Sent s = out();
        if (s.seg.seq == s0) repair = std::move(s);
      }
    }
    ASSERT_TRUE(repair) << "recovery resends the first segment";
    now_ += rtt_;
    const uint64_t undone = layer_.counters()[TcpEvent::undone];
    const Seq s4 = flight[4].seg.seq;
    ack(s4, echoing(peer_tsval(), proof == Proof::eifel ? flight[0] : *repair));
    if (proof == Proof::dsack) ack(s4, echoing(peer_tsval(), *repair, s0, s1));
    EXPECT_EQ(layer_.counters()[TcpEvent::undone] - undone, proof == Proof::none ? 0u : 1u);
    drain();
    // Everything arrives; count the next round, which the pacer spreads over part of the
    // round trip.
    ack(our_nxt_, echoing(peer_tsval(), *repair));
    advance(rtt_ / 2);
    size_t round = 0;
    for (; !nothing_sent(); ++round) out();
    if (proof == Proof::none) {
      EXPECT_LE(round, 8u) << "CUBIC's 0.7 of the flight";
    } else {
      EXPECT_GE(round, 10u) << "the window from before the recovery, still in slow start";
    }
    c->abort();
    drain();
  }
}

// The retransmission of a lost segment is lost too. Data sent after it arrives, and one
// RTT later RACK sends the segment a third time, instead of leaving it to the RTO.
TEST_F(Recovery, ALostRetransmissionIsSentAgainBeforeTheRto) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(60 * kSeg, kInitialWindow, c, flight));
  const Seq s0 = flight[0].seg.seq, s1 = flight[1].seg.seq;
  int copies = 0;
  Seq highest = flight.back().seg.seq + uint32_t(kSeg);
  auto take = [&] {
    while (!nothing_sent()) {
      Sent s = out();
      copies += s.seg.seq == s0;
      highest = seq_max(highest, s.seg.seq + uint32_t(s.seg.payload.size()));
    }
  };
  // Segment 0 is lost; 1 to 9 arrive, and recovery resends 0 with new data behind it.
  for (size_t i = 1; i < flight.size(); ++i) {
    ack(s0, echoing(peer_tsval(), flight[0], s1, flight[i].seg.seq + uint32_t(kSeg)));
    take();
  }
  ASSERT_EQ(copies, 1);
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 1u);
  // That copy is lost as well; what was sent with it arrives a round trip later.
  now_ += rtt_;
  ack(s0, echoing(peer_tsval(), flight[0], s1, highest));
  take();
  EXPECT_EQ(copies, 2) << "sent once more as soon as the data behind it arrived";
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
  // It arrives: everything is acknowledged, and nothing is sent a fourth time.
  now_ += rtt_;
  ack(highest);
  take();
  EXPECT_EQ(copies, 2);
}
}  // namespace
}  // namespace burrow::net::testing
