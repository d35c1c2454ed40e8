// The state machine after the handshake: resets, SYNs, FINs in each direction, TIME-WAIT.
#include <set>

#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

class States : public TcpScript {
 protected:
  // A fresh connection (on a new peer port) brought into `state`.
  std::shared_ptr<TcpConnection> reach(TcpState state) {
    ++peer_port_;
    auto c = open();
    switch (state) {
      case TcpState::established:
        break;
      case TcpState::fin_wait_1:
        c->shutdown_write();
        out();
        break;
      case TcpState::fin_wait_2:
        c->shutdown_write();
        out();
        ack(our_nxt_);
        break;
      case TcpState::close_wait:
        data({}, kTcpFin);
        out();
        break;
      case TcpState::last_ack:
        data({}, kTcpFin);
        out();
        c->close();
        out();
        break;
      case TcpState::closing:
        c->shutdown_write();
        out();
        in(kTcpFin | kTcpAck, peer_seq_, our_nxt_ - 1, peer_window_);  // not acking our FIN
        peer_seq_ += 1;
        out();
        break;
      case TcpState::time_wait:
        c->shutdown_write();
        out();
        data({}, kTcpFin);  // acks our FIN too
        out();
        break;
      default:
        ADD_FAILURE() << "no script for " << to_string(state);
    }
    EXPECT_EQ(state_of(*c), state);
    EXPECT_TRUE(nothing_sent()) << to_string(state);
    return c;
  }
  static constexpr TcpState kSynchronized[] = {
      TcpState::established, TcpState::fin_wait_1, TcpState::fin_wait_2, TcpState::close_wait,
      TcpState::closing,     TcpState::last_ack,   TcpState::time_wait,
  };
};

TEST_F(States, ResetInEveryState) {
  for (TcpState state : kSynchronized) {
    SCOPED_TRACE(to_string(state));
    auto c = reach(state);
    const size_t count = layer_.connection_count();
    // Outside the window: dropped without a word.
    in(kTcpRst, peer_seq_ + 1000000, Seq(0), 0);
    EXPECT_TRUE(nothing_sent());
    // In the window but not at RCV.NXT: possibly blind, so only a challenge ACK.
    in(kTcpRst, peer_seq_ + 100, Seq(0), 0);
    Sent challenge = out();
    EXPECT_EQ(challenge.seg.flags, kTcpAck);
    EXPECT_EQ(challenge.seg.ack, peer_seq_);
    EXPECT_EQ(state_of(*c), state);
    // Exactly at RCV.NXT: the connection is gone.
    in(kTcpRst, peer_seq_, Seq(0), 0);
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(state_of(*c), TcpState::closed);
    EXPECT_EQ(layer_.connection_count(), count - 1);
    const bool reports = state == TcpState::established || state == TcpState::fin_wait_1 ||
                         state == TcpState::fin_wait_2 || state == TcpState::close_wait;
    if (reports) {
      uint8_t buf[10];
      auto r = c->read(buf);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "connection reset by peer");
      auto w = c->write(pattern(10));
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().text, "connection reset by peer");
    }
  }
}

TEST_F(States, SynInSynchronizedStatesEarnsARateLimitedChallengeAck) {
  for (TcpState state : kSynchronized) {
    if (state == TcpState::time_wait) continue;  // a new incarnation may start there
    SCOPED_TRACE(to_string(state));
    auto c = reach(state);
    for (Seq seq : {peer_seq_, peer_seq_ + 100, peer_seq_ - 100000}) {
      advance(1s);  // past the challenge-ACK rate limit
      drain();      // retransmissions of our FIN, where one is unanswered
      in(kTcpSyn, seq, Seq(0), 65535);
      Sent s = out();
      EXPECT_EQ(s.seg.flags, kTcpAck);
      EXPECT_EQ(s.seg.ack, peer_seq_);
      drain();
    }
    in(kTcpSyn, peer_seq_, Seq(0), 65535);
    EXPECT_TRUE(nothing_sent()) << "a second challenge within 500 ms is not sent";
    EXPECT_EQ(state_of(*c), state);
  }
}

TEST_F(States, AckOfUnsentDataOrFarBelowIsAnsweredAndIgnored) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(100)));
  out();
  const Seq una = our_nxt_ - 100;
  in(kTcpAck, peer_seq_, our_nxt_ + 1, peer_window_, {}, {1, 2, 3});  // acks the future
  Sent s = out();
  EXPECT_EQ(s.seg.flags, kTcpAck);
  EXPECT_EQ(s.seg.ack, peer_seq_) << "the data on an unacceptable ACK is not taken";
  advance(1s);
  // Below SND.UNA by more than the largest window the peer offered (65535 << 7).
  in(kTcpAck, peer_seq_, una - (1u << 24), peer_window_, {}, {1, 2, 3});
  EXPECT_EQ(out().seg.ack, peer_seq_);
  uint8_t buf[8];
  EXPECT_EQ(*c->read(buf), IoResult::would_block());
}

TEST_F(States, PeerFinGivesEndOfStreamThenCloseGoesThroughLastAck) {
  auto c = open();
  data({1, 2, 3}, kTcpFin);
  Sent a = out();
  EXPECT_EQ(a.seg.ack, peer_seq_);  // the FIN is acknowledged at once
  EXPECT_EQ(state_of(*c), TcpState::close_wait);
  EXPECT_EQ(read_all(*c), (std::vector<uint8_t>{1, 2, 3}));
  uint8_t buf[4];
  EXPECT_EQ(*c->read(buf), IoResult::end());
  EXPECT_EQ(*c->read(buf), IoResult::end());
  // Half-closed: our side still sends.
  ASSERT_TRUE(c->write(pattern(10)));
  EXPECT_EQ(out().seg.payload.size(), 10u);
  c->close();
  Sent fin = out();
  EXPECT_EQ(fin.seg.flags & kTcpFin, kTcpFin);
  EXPECT_EQ(state_of(*c), TcpState::last_ack);
  ack(our_nxt_);
  EXPECT_EQ(state_of(*c), TcpState::closed);
  EXPECT_EQ(layer_.connection_count(), 0u);
}

TEST_F(States, OurFinAfterQueuedDataThenTimeWaitForSixtySeconds) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(3000)));
  c->shutdown_write();
  std::vector<Sent> segs;
  while (!nothing_sent()) segs.push_back(out());
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().seg.flags & kTcpFin, kTcpFin) << "FIN rides on the last data";
  size_t bytes = 0;
  for (auto& s : segs) bytes += s.seg.payload.size();
  EXPECT_EQ(bytes, 3000u);
  EXPECT_FALSE(c->write(pattern(1)));
  ack(our_nxt_);
  EXPECT_EQ(state_of(*c), TcpState::fin_wait_2);
  data({5, 6}, kTcpFin);  // the peer may still send before its FIN
  out();
  EXPECT_EQ(state_of(*c), TcpState::time_wait);
  EXPECT_EQ(read_all(*c), (std::vector<uint8_t>{5, 6}));
  // A retransmitted FIN is acknowledged again and restarts the 2 MSL wait.
  advance(30s);
  in(kTcpFin | kTcpAck, peer_seq_ - 1, our_nxt_, peer_window_);
  EXPECT_EQ(out().seg.ack, peer_seq_);
  advance(59s);
  EXPECT_EQ(state_of(*c), TcpState::time_wait);
  advance(1s);
  EXPECT_EQ(state_of(*c), TcpState::closed);
  EXPECT_EQ(layer_.connection_count(), 0u);
  EXPECT_TRUE(nothing_sent());
}

TEST_F(States, SimultaneousCloseGoesThroughClosing) {
  auto c = reach(TcpState::closing);
  ack(our_nxt_);  // now the peer acknowledges our FIN
  EXPECT_EQ(state_of(*c), TcpState::time_wait);
}

TEST_F(States, NewSynInTimeWaitStartsANewIncarnation) {
  auto c = reach(TcpState::time_wait);
  const Seq old_final = our_nxt_;
  advance(1s);
  TcpOptions syn;
  syn.timestamps = TcpTimestamps{peer_tsval(), 0};  // newer than the old TS.Recent
  in(kTcpSyn, peer_seq_ + 5000, Seq(0), 65535, syn);
  Sent sa = out();
  EXPECT_EQ(sa.seg.flags, kTcpSyn | kTcpAck);
  EXPECT_TRUE(seq_gt(sa.seg.seq, old_final)) << "the new ISN lies beyond the old sequence space";
  EXPECT_EQ(state_of(*c), TcpState::closed);
  EXPECT_EQ(layer_.connection_count(), 1u);
}

TEST_F(States, OldSynInTimeWaitIsChallenged) {
  auto c = reach(TcpState::time_wait);
  TcpOptions syn;
  syn.timestamps = TcpTimestamps{1, 0};  // older than TS.Recent
  in(kTcpSyn, peer_seq_ - 10, Seq(0), 65535, syn);
  EXPECT_EQ(out().seg.flags, kTcpAck);
  EXPECT_EQ(state_of(*c), TcpState::time_wait);
}

TEST_F(States, CloseWithUnreadDataResets) {
  auto c = open();
  data({1, 2, 3});
  drain();
  c->close();
  Sent rst = out();
  EXPECT_EQ(rst.seg.flags & kTcpRst, kTcpRst);
  EXPECT_EQ(rst.seg.seq, our_nxt_);
  EXPECT_EQ(layer_.connection_count(), 0u);
}

TEST_F(States, AbortAllResetsEveryLiveConnection) {
  std::vector<std::shared_ptr<TcpConnection>> live;
  for (TcpState state : {TcpState::established, TcpState::close_wait, TcpState::fin_wait_1}) {
    live.push_back(reach(state));
  }
  auto waiting = reach(TcpState::time_wait);
  EXPECT_EQ(layer_.abort_all(), 3u);
  std::set<uint16_t> reset_ports;
  while (!nothing_sent()) {
    Sent rst = out();
    EXPECT_TRUE(rst.seg.has(kTcpRst));
    reset_ports.insert(rst.seg.dst_port);
  }
  EXPECT_EQ(reset_ports, (std::set<uint16_t>{uint16_t(peer_port_ - 3), uint16_t(peer_port_ - 2),
                                             uint16_t(peer_port_ - 1)}));
  for (auto& c : live) {
    uint8_t byte;
    EXPECT_FALSE(c->read(MutableBytes(&byte, 1)));
    EXPECT_FALSE(c->write(Bytes(&byte, 1)));
  }
  EXPECT_EQ(layer_.connection_count(), 1u);  // the one in TIME-WAIT

  ++peer_port_;  // a new connection is refused
  in(kTcpSyn, peer_seq_, Seq(0), 65535);
  EXPECT_TRUE(out().seg.has(kTcpRst));
  EXPECT_EQ(layer_.connection_count(), 1u);
}

TEST_F(States, DataAfterFullCloseResets) {
  auto c = open();
  c->close();
  out();  // FIN
  EXPECT_EQ(state_of(*c), TcpState::fin_wait_1);
  data({1, 2, 3});
  Sent rst = out();
  EXPECT_EQ(rst.seg.flags & kTcpRst, kTcpRst);
  EXPECT_EQ(layer_.connection_count(), 0u);
}

TEST_F(States, OrphanedFinWait2IsDroppedAfterAMinute) {
  auto c = reach(TcpState::fin_wait_2);
  c->close();
  advance(59s);
  EXPECT_EQ(layer_.connection_count(), 1u);
  advance(1s);
  EXPECT_EQ(layer_.connection_count(), 0u);
}

TEST_F(States, PawsDropsAnOldTimestamp) {
  auto c = open();
  TcpOptions old;
  old.timestamps = TcpTimestamps{peer_tsval() - 1000, our_ts_};
  in(kTcpAck, peer_seq_, our_nxt_, peer_window_, old, {1, 2, 3});
  Sent s = out();
  EXPECT_EQ(s.seg.ack, peer_seq_) << "the old segment is acknowledged, not taken";
  uint8_t buf[8];
  EXPECT_EQ(*c->read(buf), IoResult::would_block());
  // Without a timestamp at all, once negotiated, the segment is dropped silently.
  TcpOptions none;
  Packet p = build_tcp_segment({peer_port_, port_, peer_seq_, our_nxt_, kTcpAck, 100}, none,
                               std::vector<uint8_t>{7}, {}, peer(), local());
  layer_.receive({peer(), local(), kProtoTcp, 64, 0}, p.bytes(), now_);
  EXPECT_EQ(*c->read(buf), IoResult::would_block());
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(layer_.counters()[TcpEvent::paws_rejected], 1u);
  EXPECT_EQ(layer_.counters()[TcpEvent::no_timestamp], 1u);
}

}  // namespace
}  // namespace burrow::net::testing
