// TIME-WAIT kept as a record after the connection's control block is gone: its answers,
// its timer, its reuse by a new SYN and the cap on the records.
#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

// One connection brought into TIME-WAIT, with what the peer needs to go on talking in it.
struct Closed {
  std::shared_ptr<TcpConnection> conn;
  uint16_t port;    // the peer's
  Seq peer_seq;     // the peer's next sequence number: just past its FIN
  Seq our_nxt;      // just past our FIN
  uint32_t fin_ts;  // the TSval of the peer's FIN: TS.Recent
};

class TimeWait : public TcpScript {
 protected:
  TimeWait() = default;
  explicit TimeWait(TcpConfig config) : TcpScript(config) {}

  // A fresh connection (on a new peer port) that we close first, then the peer.
  Closed close_into_time_wait(PeerOptions o = {}) {
    ++peer_port_;
    auto c = open(o);
    c->shutdown_write();
    out();
    const uint32_t fin_ts = peer_tsval();
    data({}, kTcpFin);  // acks our FIN too
    Sent a = out();
    EXPECT_EQ(a.seg.ack, peer_seq_) << "the peer's FIN is acknowledged";
    EXPECT_TRUE(nothing_sent());
    return {c, peer_port_, peer_seq_, our_nxt_, fin_ts};
  }
  bool waiting(const Closed& c) const { return layer_.in_time_wait(c.conn->tuple()); }
  // A segment from the peer of `c`, acknowledging our FIN.
  void in_from(const Closed& c, uint8_t flags, Seq seq, TcpOptions o = {},
               std::vector<uint8_t> payload = {}) {
    in(flags, seq, c.our_nxt, peer_window_, o, std::move(payload), c.port);
  }
};

TEST_F(TimeWait, RetransmittedFinIsAckedFromTheRecordAndRestartsTheWait) {
  const Closed c = close_into_time_wait();
  const uint32_t our_ts = our_ts_;
  advance(50s);
  for (int i = 0; i < 2; ++i) {  // every copy is answered: the peer is waiting for it
    in_from(c, kTcpFin | kTcpAck, c.peer_seq - 1);
    Sent a = out();
    EXPECT_EQ(a.seg.flags, kTcpAck);
    EXPECT_EQ(a.seg.seq, c.our_nxt);
    EXPECT_EQ(a.seg.ack, c.peer_seq);
    EXPECT_GT(a.seg.window, 0u);
    ASSERT_TRUE(a.seg.options.timestamps);
    EXPECT_EQ(a.seg.options.timestamps->echo, c.fin_ts) << "TS.Recent is the FIN's";
    EXPECT_EQ(a.seg.options.timestamps->value - our_ts, 50000u) << "the same clock, in ms";
  }
  EXPECT_TRUE(nothing_sent());
  advance(59s);
  EXPECT_TRUE(waiting(c)) << "the wait started again at the retransmission";
  advance(1s);
  EXPECT_FALSE(waiting(c));
  EXPECT_EQ(layer_.time_wait_count(), 0u);
  EXPECT_EQ(layer_.connection_count(), 0u);
  EXPECT_EQ(layer_.next_deadline(), kNever) << "no timer is left behind";
  // The tuple is forgotten: the FIN is now a segment for no socket.
  in_from(c, kTcpFin | kTcpAck, c.peer_seq - 1);
  EXPECT_EQ(out().seg.flags & kTcpRst, kTcpRst);
}

TEST_F(TimeWait, RecordsExpireInTheOrderOfTheirLastRestart) {
  const Closed first = close_into_time_wait();
  advance(10s);
  const Closed second = close_into_time_wait();
  advance(10s);
  in_from(first, kTcpFin | kTcpAck, first.peer_seq - 1);  // first now ends at 80 s
  out();
  advance(49s);
  EXPECT_TRUE(waiting(first));
  EXPECT_TRUE(waiting(second));
  advance(1s);  // 70 s
  EXPECT_TRUE(waiting(first));
  EXPECT_FALSE(waiting(second));
  advance(10s);  // 80 s
  EXPECT_FALSE(waiting(first));
}

TEST_F(TimeWait, ControlBlockIsReleasedWhenTimeWaitStarts) {
  // Orphaned: the application closed first; the control block goes with the peer's FIN.
  ++peer_port_;
  auto c = open();
  c->close();
  out();
  ack(our_nxt_);
  std::weak_ptr<TcpConnection> weak = c;
  c.reset();
  EXPECT_FALSE(weak.expired()) << "FIN-WAIT-2 still needs it";
  data({}, kTcpFin);
  out();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(layer_.time_wait_count(), 1u);

  // Held by the application: closed, with the last bytes readable, then end of stream.
  ++peer_port_;
  auto d = open();
  d->shutdown_write();
  out();
  ack(our_nxt_);
  data({7, 8}, kTcpFin);
  out();
  EXPECT_EQ(d->state(), TcpState::closed);
  EXPECT_TRUE(layer_.in_time_wait(d->tuple()));
  EXPECT_EQ(read_all(*d), (std::vector<uint8_t>{7, 8}));
  uint8_t buf[4];
  EXPECT_EQ(*d->read(buf), IoResult::end());
  EXPECT_FALSE(d->write(pattern(1)));
  d->close();
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(layer_.time_wait_count(), 2u);
}

struct ReuseCase {
  const char* name;
  bool timestamps;    // negotiated by the old incarnation and on the new SYN
  int32_t ts_delta;   // the SYN's TSval against TS.Recent
  int32_t seq_delta;  // the SYN's sequence number against the old RCV.NXT
  bool opens;
};

TEST_F(TimeWait, NewSynOpensANewIncarnationByRfc6191) {
  const ReuseCase cases[] = {
      {"newer timestamp, lower sequence", true, 1, -10000, true},
      {"older timestamp, higher sequence", true, -1, 10000, false},
      {"no timestamps, higher sequence", false, 0, 10000, true},
      {"no timestamps, same sequence", false, 0, 0, false},
  };
  for (const ReuseCase& k : cases) {
    SCOPED_TRACE(k.name);
    PeerOptions o;
    o.timestamps = k.timestamps;
    const Closed c = close_into_time_wait(o);
    TcpOptions syn;
    if (k.timestamps) syn.timestamps = TcpTimestamps{c.fin_ts + uint32_t(k.ts_delta), 0};
    const Seq syn_seq = c.peer_seq + uint32_t(k.seq_delta);
    in(kTcpSyn, syn_seq, Seq(0), 65535, syn, {}, c.port);
    Sent s = out();
    if (!k.opens) {
      EXPECT_EQ(s.seg.flags, kTcpAck) << "a challenge ACK";
      EXPECT_EQ(s.seg.ack, c.peer_seq);
      EXPECT_TRUE(waiting(c));
      continue;
    }
    ASSERT_EQ(s.seg.flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(s.seg.ack, syn_seq + 1);
    EXPECT_TRUE(seq_ge(s.seg.seq, c.our_nxt + (1u << 17))) << "the ISN lies past the old space";
    EXPECT_FALSE(waiting(c));
    peer_seq_ = syn_seq + 1;
    ack(s.seg.seq + 1);
    auto accepted = listener_->try_accept();
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ((*accepted)->state(), TcpState::established);
    EXPECT_EQ((*accepted)->tuple(), c.conn->tuple());
  }
}

// What a segment in TIME-WAIT draws, as RFC 9293 3.10.7.4 orders the checks.
struct AnswerCase {
  const char* name;
  uint8_t flags;
  int32_t seq_delta;   // against RCV.NXT
  uint32_t ack_delta;  // against SND.NXT
  size_t payload;
  enum { normal, none, old } ts;
  bool answered;  // with an ACK of RCV.NXT
  bool dsack;     // reporting the payload as a duplicate
};

TEST_F(TimeWait, SegmentsGetTheAnswersOfTheState) {
  const AnswerCase cases[] = {
      {"old data before the FIN", kTcpAck, -6, 0, 5, AnswerCase::normal, true, true},
      {"data at RCV.NXT is ignored", kTcpAck, 0, 0, 3, AnswerCase::normal, false, false},
      {"ack of unsent data", kTcpAck, 0, 10, 0, AnswerCase::normal, true, false},
      {"data beyond the window", kTcpAck, 10000000, 0, 3, AnswerCase::normal, true, false},
      {"bare ACK beyond the window", kTcpAck, 10000000, 0, 0, AnswerCase::normal, true, false},
      {"no timestamp", kTcpAck, 0, 0, 3, AnswerCase::none, false, false},
      {"FIN again without timestamp", kTcpAck | kTcpFin, -1, 0, 0, AnswerCase::none, false, false},
      {"old timestamp with data", kTcpAck, 0, 0, 3, AnswerCase::old, true, false},
      {"old timestamp without data", kTcpAck, 0, 0, 0, AnswerCase::old, true, false},
  };
  for (const AnswerCase& k : cases) {
    SCOPED_TRACE(k.name);
    const Closed c = close_into_time_wait();
    advance(1s);
    TcpOptions o;
    if (k.ts == AnswerCase::old) o.timestamps = TcpTimestamps{c.fin_ts - 1000, our_ts_};
    peer_ts_ = k.ts != AnswerCase::none;
    const Seq seq = c.peer_seq + uint32_t(k.seq_delta);
    in(k.flags, seq, c.our_nxt + k.ack_delta, peer_window_, o, pattern(k.payload), c.port);
    peer_ts_ = true;
    if (k.answered) {
      Sent a = out();
      EXPECT_EQ(a.seg.flags, kTcpAck);
      EXPECT_EQ(a.seg.seq, c.our_nxt);
      EXPECT_EQ(a.seg.ack, c.peer_seq);
      ASSERT_EQ(a.seg.options.sack_count, k.dsack ? 1 : 0);
      if (k.dsack) {
        EXPECT_EQ(a.seg.options.sack[0].left, seq);
        EXPECT_EQ(a.seg.options.sack[0].right, seq + uint32_t(k.payload));
      }
    }
    EXPECT_TRUE(nothing_sent());
    EXPECT_TRUE(waiting(c));
  }
}

class SmallTimeWait : public TimeWait {
 protected:
  SmallTimeWait() : TimeWait(config()) {}
  static TcpConfig config() {
    TcpConfig c;
    c.time_wait_max = 2;
    return c;
  }
};

TEST_F(SmallTimeWait, FullTableClosesWithoutTimeWaitAndCountsIt) {
  close_into_time_wait();
  close_into_time_wait();
  const Closed third = close_into_time_wait();  // its last ACK went out all the same
  EXPECT_EQ(layer_.counters()[TcpEvent::time_wait_overflows], 1u);
  EXPECT_EQ(layer_.time_wait_count(), 2u);
  EXPECT_EQ(layer_.connection_count(), 2u);
  EXPECT_FALSE(waiting(third));
  EXPECT_EQ(third.conn->state(), TcpState::closed);
  // Nothing remembers its tuple: a retransmitted FIN is a segment for no socket.
  in_from(third, kTcpFin | kTcpAck, third.peer_seq - 1);
  Sent rst = out();
  EXPECT_EQ(rst.seg.flags & kTcpRst, kTcpRst);
  EXPECT_EQ(rst.seg.seq, third.our_nxt);
  // Expiry makes room again.
  advance(60s);
  EXPECT_EQ(layer_.time_wait_count(), 0u);
  const Closed fourth = close_into_time_wait();
  EXPECT_TRUE(waiting(fourth));
  EXPECT_EQ(layer_.counters()[TcpEvent::time_wait_overflows], 1u);
}

}  // namespace
}  // namespace burrow::net::testing
