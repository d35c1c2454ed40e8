// Data transfer segment by segment: ACK policy, reordering and SACK, windows, the
// persist timer, retransmission and loss recovery, path MTU news.
#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

using Data = TcpScript;

constexpr size_t kSeg = 1380 - 12;  // a full segment's payload beside timestamps

TEST_F(Data, OneSegmentIsAckedAfterFortyMillisecondsTwoAtTheEndOfTheirBatch) {
  auto c = open();
  for (uint32_t i = 0; i < TcpConfig{}.quick_acks; ++i) {
    data(pattern(kSeg));  // a young connection's segments are all ACKed at once
    EXPECT_EQ(out().seg.ack, peer_seq_);
  }
  data(pattern(100));
  EXPECT_TRUE(nothing_sent());
  advance(39ms);
  EXPECT_TRUE(nothing_sent());
  advance(1ms);
  EXPECT_EQ(out().seg.ack, peer_seq_);
  data(pattern(kSeg));
  EXPECT_TRUE(nothing_sent());
  data(pattern(kSeg));
  EXPECT_TRUE(nothing_sent()) << "the batch may bring more";
  end_batch();
  EXPECT_EQ(out().seg.ack, peer_seq_) << "two full segments wait no longer than their batch";
  EXPECT_EQ(read_all(*c).size(), 100 + (TcpConfig{}.quick_acks + 2) * kSeg);
}

// When the ACK for a segment left: before the segment's batch ended, at its end, or not
// yet (held for the delayed-ACK timer or the next segment).
enum class AckTime { at_once, end_of_batch, held };

// Segments, each a batch of its own: the first `quick` ACKed at once, then every second
// one at the end of its batch.
std::vector<AckTime> quick_then_delayed(size_t quick, size_t total) {
  std::vector<AckTime> v(total);
  for (size_t i = 0; i < total; ++i) {
    if (i < quick) {
      v[i] = AckTime::at_once;
    } else {
      v[i] = (i - quick) % 2 == 1 ? AckTime::end_of_batch : AckTime::held;
    }
  }
  return v;
}

class Acks : public TcpScript {
 protected:
  // Sends `n` full segments in order, each a batch of its own, the application reading
  // each; for every one, when its ACK left.
  std::vector<AckTime> ack_times(TcpConnection& c, size_t n) {
    std::vector<AckTime> got;
    for (size_t i = 0; i < n; ++i) {
      data(pattern(kSeg));
      AckTime t = AckTime::at_once;
      if (nothing_sent()) {
        end_batch();
        t = nothing_sent() ? AckTime::held : AckTime::end_of_batch;
      }
      got.push_back(t);
      if (t != AckTime::held) {
        EXPECT_EQ(out().seg.ack, peer_seq_);
      }
      EXPECT_TRUE(nothing_sent());
      EXPECT_EQ(read_all(c).size(), kSeg);
    }
    return got;
  }
};

TEST_F(Acks, QuickAfterTheHandshakeThenEverySecondSegment) {
  auto c = open();
  EXPECT_EQ(ack_times(*c, 20), quick_then_delayed(16, 20));
}

TEST_F(Acks, QuickAgainAfterTheSenderWasIdleForAnRto) {
  struct Case {
    const char* name;
    Duration idle;  // the RTO is 200 ms (its floor) after the handshake's 10 ms sample
    size_t quick;
  } cases[] = {{"idle longer than the RTO", 300ms, 16}, {"idle shorter", 150ms, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    auto c = open();
    EXPECT_EQ(ack_times(*c, 18), quick_then_delayed(16, 18));
    advance(k.idle);
    EXPECT_EQ(ack_times(*c, 18), quick_then_delayed(k.quick, 18));
  }
}

TEST_F(Acks, QuickWhileAutoTuningGrowsTheWindow) {
  auto c = open();
  EXPECT_EQ(ack_times(*c, 26), quick_then_delayed(16, 26));  // 35 KiB read: over half
  EXPECT_EQ(c->receive_window_limit(), 64u * 1024);
  advance(rtt_);  // the next segment starts a new measuring round
  // The window grows to four times what was read in the round: a segment for every two
  // MSS (1380) of the growth is ACKed at once, the first being the one that grew it.
  const size_t limit = 4 * 26 * kSeg;
  const size_t quick = (limit - 64 * 1024) / (2 * 1380);
  EXPECT_EQ(ack_times(*c, 34), quick_then_delayed(quick, 34));
  EXPECT_EQ(c->receive_window_limit(), limit);
}

// A batch of segments handed in together, past the quick-ACK phase: in-order data draws
// one ACK when the batch ends (and one per 64 KiB of a longer train), while loss,
// reordering and duplicates are still answered the moment they arrive.
class Batches : public TcpScript {
 protected:
  static TcpConfig config() {
    TcpConfig c;
    c.quick_acks = 0;                       // the steady flow's rules alone
    c.receive_buffer_initial = 256 * 1024;  // room for a long train
    return c;
  }
  Batches() : TcpScript(config()) {}

  // One segment of kSeg bytes, `index` segments past `base`.
  void segment(Seq base, uint32_t index) {
    in(kTcpAck, base + index * uint32_t(kSeg), our_nxt_, peer_window_, {}, pattern(kSeg));
  }
  // ACKs sent so far, with what they acknowledge; taken.
  std::vector<Seq> acks() {
    std::vector<Seq> v;
    while (!nothing_sent()) v.push_back(out().seg.ack);
    return v;
  }
};

TEST_F(Batches, InOrderDataIsAckedOncePerBatchAndLossAtOnce) {
  // Segments in arrival order, by index from the batch's first sequence number.
  struct Case {
    const char* name;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> acked_at_once;  // for each ACK during the batch: segments covered
    std::vector<uint32_t> acked_at_end;   // the same at the batch's end
  } cases[] = {
      {"two in order", {0, 1}, {}, {2}},
      {"a train", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, {12}},
      {"a lone segment waits for the delayed-ACK timer", {0}, {}, {}},
      {"a hole: the segment past it is acked at once", {0, 1, 3, 4}, {2, 2}, {}},
      {"reordered: the late one fills the hole at once", {0, 2, 1, 3}, {1, 3}, {}},
      {"a duplicate is reported at once", {0, 1, 0}, {2}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    auto c = open();
    drain();
    const Seq base = peer_seq_;
    for (uint32_t i : k.arrivals) segment(base, i);
    std::vector<Seq> at_once, at_end;
    for (uint32_t n : k.acked_at_once) at_once.push_back(base + n * uint32_t(kSeg));
    for (uint32_t n : k.acked_at_end) at_end.push_back(base + n * uint32_t(kSeg));
    EXPECT_EQ(acks(), at_once);
    end_batch();
    EXPECT_EQ(acks(), at_end);
    advance(TcpConfig{}.delayed_ack);  // whatever is left goes by the delayed-ACK timer
    drain();
  }
}

TEST_F(Batches, ALongTrainIsAckedEvery64KiB) {
  auto c = open();
  drain();
  const Seq base = peer_seq_;
  const uint32_t per_ack = uint32_t((64 * 1024 + kSeg - 1) / kSeg);  // 48 segments
  for (uint32_t i = 0; i < 100; ++i) {
    segment(base, i);
    const std::vector<Seq> sent = acks();
    if ((i + 1) % per_ack == 0) {
      EXPECT_EQ(sent, std::vector<Seq>{base + (i + 1) * uint32_t(kSeg)}) << "segment " << i;
    } else {
      EXPECT_TRUE(sent.empty()) << "segment " << i;
    }
  }
  end_batch();
  EXPECT_EQ(acks(), std::vector<Seq>{base + 100 * uint32_t(kSeg)});
}

TEST_F(Batches, AWindowUpdateIsNotHeldForTheBatch) {
  // 100 segments fill more than half of the 256 KiB buffer without a read.
  auto c = open();
  drain();
  const Seq base = peer_seq_;
  for (uint32_t i = 0; i < 100; ++i) segment(base, i);
  end_batch();
  std::vector<Sent> batch_acks;
  while (!nothing_sent()) batch_acks.push_back(out());
  ASSERT_FALSE(batch_acks.empty());
  const Sent& last = batch_acks.back();
  ASSERT_EQ(last.seg.ack, base + 100 * uint32_t(kSeg));
  // The reader frees 64 KiB: the window that opens is advertised as it is read.
  std::vector<uint8_t> buf(64 * 1024);
  ASSERT_EQ(c->read(buf)->bytes, buf.size());
  Sent update = out();
  EXPECT_EQ(update.seg.ack, last.seg.ack);
  EXPECT_GE(uint32_t(update.seg.window) << 7, (uint32_t(last.seg.window) << 7) + 60000);
}

// RFC 2883: a segment whose bytes were all held already is reported in the first SACK
// block of an ACK sent at once, ahead of the usual blocks, and only once.
TEST_F(Acks, DuplicatesAreReportedFirstWithDsack) {
  using Piece = std::pair<size_t, size_t>;  // from, length, relative to the first byte
  using Blocks = std::vector<Piece>;        // from, to
  struct Case {
    const char* name;
    std::vector<Piece> before;
    Piece duplicate;
    size_t ack;
    Blocks blocks;
    Piece next;  // fresh data after it
    size_t next_ack;
    Blocks next_blocks;
  } cases[] = {
      {"below RCV.NXT",
       {{0, 1000}, {1000, 1000}},
       {500, 1000},
       2000,
       {{500, 1500}},
       {2000, 1000},
       3000,
       {}},
      {"of an out-of-order range",
       {{0, 1000}, {2000, 1000}, {4000, 1000}},
       {2000, 1000},
       1000,
       {{2000, 3000}, {2000, 3000}, {4000, 5000}},
       {1000, 1000},
       3000,
       {{4000, 5000}}},
      {"inside a larger out-of-order range",
       {{0, 1000}, {2000, 2000}},
       {2500, 1000},
       1000,
       {{2500, 3500}, {2000, 4000}},
       {1000, 1000},
       4000,
       {}},
  };
  const auto bytes = pattern(5000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    auto c = open();
    const Seq base = peer_seq_;
    auto send = [&](Piece p) {
      in(kTcpAck, base + uint32_t(p.first), our_nxt_, peer_window_, {},
         std::vector<uint8_t>(bytes.begin() + long(p.first),
                              bytes.begin() + long(p.first + p.second)));
      Sent a = out();
      EXPECT_TRUE(nothing_sent());
      Blocks got;
      for (size_t i = 0; i < a.seg.options.sack_count; ++i) {
        got.push_back({seq_len(base, a.seg.options.sack[i].left),
                       seq_len(base, a.seg.options.sack[i].right)});
      }
      return std::pair{size_t(seq_len(base, a.seg.ack)), got};
    };
    for (Piece p : k.before) send(p);
    EXPECT_EQ(send(k.duplicate), std::pair(k.ack, k.blocks));
    EXPECT_EQ(send(k.next), std::pair(k.next_ack, k.next_blocks));
  }
}

TEST_F(Data, HolesAreReportedWithSackBlocksAtOnce) {
  auto c = open();
  const Seq base = peer_seq_;
  const auto bytes = pattern(5000);
  auto send_piece = [&](size_t from, size_t len) {
    in(kTcpAck, base + uint32_t(from), our_nxt_, peer_window_, {},
       std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + len));
  };
  send_piece(1000, 1000);  // hole [0, 1000)
  Sent a = out();
  EXPECT_EQ(a.seg.ack, base);
  ASSERT_EQ(a.seg.options.sack_count, 1);
  EXPECT_EQ(a.seg.options.sack[0], (SackBlock{base + 1000, base + 2000}));
  send_piece(3000, 1000);  // a second hole [2000, 3000)
  Sent b = out();
  ASSERT_EQ(b.seg.options.sack_count, 2);
  EXPECT_EQ(b.seg.options.sack[0], (SackBlock{base + 3000, base + 4000})) << "newest first";
  EXPECT_EQ(b.seg.options.sack[1], (SackBlock{base + 1000, base + 2000}));
  send_piece(0, 1000);  // fills the first hole
  Sent d = out();
  EXPECT_EQ(d.seg.ack, base + 2000);
  ASSERT_EQ(d.seg.options.sack_count, 1);
  send_piece(2000, 1000);
  Sent e = out();
  EXPECT_EQ(e.seg.ack, base + 4000);
  EXPECT_EQ(e.seg.options.sack_count, 0);
  send_piece(1500, 1000);  // a duplicate changes nothing, and is reported (D-SACK)
  Sent dup = out();
  EXPECT_EQ(dup.seg.ack, base + 4000);
  ASSERT_EQ(dup.seg.options.sack_count, 1);
  EXPECT_EQ(dup.seg.options.sack[0], (SackBlock{base + 1500, base + 2500}));
  send_piece(3500, 1000);  // half old, half new: the old half is the duplicate
  Sent half = out();
  EXPECT_EQ(half.seg.ack, base + 4500);
  ASSERT_EQ(half.seg.options.sack_count, 1);
  EXPECT_EQ(half.seg.options.sack[0], (SackBlock{base + 3500, base + 4000}));
  EXPECT_EQ(read_all(*c), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4500));
}

TEST_F(Data, SegmentsOutsideTheWindowAreNotTaken) {
  auto c = open();
  struct Case {
    const char* name;
    int64_t offset;
  } cases[] = {{"far ahead", 1 << 20}, {"behind", -100000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    advance(1s);
    in(kTcpAck, peer_seq_ + uint32_t(k.offset), our_nxt_, peer_window_, {}, pattern(100));
    Sent s = out();
    EXPECT_EQ(s.seg.ack, peer_seq_);
    uint8_t buf[8];
    EXPECT_EQ(*c->read(buf), IoResult::would_block());
  }
}

TEST_F(Data, SequenceNumbersWrapAround) {
  peer_iss_ = Seq(0xffffffff - 3000);
  auto c = open();
  const auto bytes = pattern(6000);
  for (size_t at = 0; at < bytes.size(); at += 1000) {
    data(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 1000));
  }
  EXPECT_TRUE(seq_lt(peer_iss_, peer_seq_));
  EXPECT_LT(peer_seq_.value, 4000u) << "the peer's numbers wrapped";
  EXPECT_EQ(read_all(*c), bytes);
  drain();
  // Our acknowledgement numbers wrapped with them.
  data({1});
  advance(40ms);
  EXPECT_EQ(out().seg.ack, peer_seq_);
}

TEST_F(Data, WritesAreSegmentedAndSentAtOnce) {
  auto c = open();
  auto w = c->write(pattern(10 * kSeg + 5));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bytes, 10 * kSeg + 5);
  // The initial window is 10 segments: that much leaves at once, the rest waits.
  size_t sent = 0;
  int segments = 0;
  while (!nothing_sent()) {
    Sent s = out();
    EXPECT_LE(s.seg.payload.size(), kSeg);
    sent += s.seg.payload.size();
    ++segments;
  }
  EXPECT_EQ(segments, 10);
  EXPECT_EQ(sent, 10 * kSeg);
  now_ += rtt_;  // the ACK a round trip later
  ack(our_nxt_);
  Sent last = out();
  EXPECT_EQ(last.seg.payload.size(), 5u) << "no Nagle: the short tail goes out at once";
  EXPECT_EQ(last.seg.flags & kTcpPsh, kTcpPsh);
}

TEST_F(Data, RetransmissionBacksOffAndResetsAfterAnAck) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(100)));
  const Seq first = out().seg.seq;
  // RTO from the handshake's 10 ms sample is the 200 ms floor; then 400, 800, 1600 ms.
  Duration rto = 200ms;
  for (int i = 0; i < 4; ++i) {
    advance(rto - 1ms);
    EXPECT_TRUE(nothing_sent()) << i;
    advance(1ms);
    Sent r = out();
    EXPECT_EQ(r.seg.seq, first) << i;
    EXPECT_EQ(r.seg.payload.size(), 100u);
    rto *= 2;
  }
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 4u);
  ack(our_nxt_);
  advance(10s);
  EXPECT_TRUE(nothing_sent()) << "everything acknowledged: the timer stopped";
  EXPECT_EQ(c->state(), TcpState::established);
}

// After an outage (a new tunnel session), the retransmission that waits out a long
// back-off goes at once, once; a connection whose timer has not backed off is left alone.
TEST_F(Data, ARestoredPathResendsWhatWaitsOutItsBackoffOnce) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(100)));
  const Seq first = out().seg.seq;
  for (Duration rto : {200ms, 400ms, 800ms}) {
    advance(rto);
    EXPECT_EQ(out().seg.seq, first);
  }
  advance(100ms);  // 1500 ms before the next timeout
  layer_.on_path_restored(now_);
  advance(0ms);
  Sent resent = out();
  EXPECT_EQ(resent.seg.seq, first);
  EXPECT_EQ(resent.seg.payload.size(), 100u);
  // The back-off goes on from there: the next try after twice the last wait.
  advance(3200ms - 1ms);
  EXPECT_TRUE(nothing_sent());
  advance(1ms);
  EXPECT_EQ(out().seg.seq, first);

  ack(our_nxt_);
  ASSERT_TRUE(c->write(pattern(100)));
  drain();
  layer_.on_path_restored(now_);
  advance(0ms);
  EXPECT_TRUE(nothing_sent()) << "a first timeout is due soon anyway";
}

TEST_F(Data, UnansweredRetransmissionsGiveUpAfterFifteenMinutes) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(100)));
  drain();
  advance(14min);
  EXPECT_EQ(c->state(), TcpState::established);
  drain();
  advance(2min);
  EXPECT_EQ(c->state(), TcpState::closed);
  uint8_t buf[4];
  auto r = c->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection timed out");
  EXPECT_FALSE(c->write(pattern(1)));
}

struct LossCase {
  const char* name;
  bool sack;
};

TEST_F(Data, FastRetransmitRepairsOneLostSegment) {
  for (const LossCase& k : {LossCase{"sack", true}, LossCase{"newreno", false}}) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    PeerOptions o;
    o.sack_permitted = k.sack;
    auto c = open(o);
    ASSERT_TRUE(c->write(pattern(8 * kSeg)));
    std::vector<Sent> flight;
    while (!nothing_sent()) flight.push_back(out());
    ASSERT_EQ(flight.size(), 8u);
    const Seq lost = flight[0].seg.seq;
    // Segments 1.. arrive; each draws a duplicate ACK (with SACK: a growing block).
    for (size_t i = 1; i <= 3; ++i) {
      TcpOptions opt;
      if (k.sack) {
        opt.sack_count = 1;
        opt.sack[0] = {flight[1].seg.seq, flight[i].seg.seq + uint32_t(kSeg)};
      }
      ack(lost, opt);
    }
    // The third duplicate ACK retransmits the first segment, long before any RTO.
    bool repaired = false;
    while (!nothing_sent()) {
      Sent s = out();
      if (s.seg.seq == lost && s.seg.payload.size() == kSeg) repaired = true;
    }
    EXPECT_TRUE(repaired);
    EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
    ack(our_nxt_);
    drain();
    advance(5s);
    EXPECT_TRUE(nothing_sent());
  }
  EXPECT_EQ(layer_.counters()[TcpEvent::recoveries], 2u) << "one recovery episode per case";
}

TEST_F(Data, ZeroWindowIsProbedWithBackoffUntilItOpens) {
  peer_window_ = 0;
  auto c = open();
  ASSERT_TRUE(c->write(pattern(100)));
  EXPECT_TRUE(nothing_sent()) << "nothing fits a closed window";
  Duration interval = 200ms;
  for (int i = 0; i < 4; ++i) {
    advance(interval);
    Sent probe = out();
    EXPECT_EQ(probe.seg.payload.size(), 0u);
    EXPECT_EQ(probe.seg.seq, our_nxt_ - 1) << "a probe below the window draws the peer's ACK";
    ack(our_nxt_);  // still closed
    interval *= 2;
  }
  // The peer keeps answering: the connection lives however long it takes.
  for (int minute = 0; minute < 30; ++minute) {
    advance(1min);
    while (!nothing_sent()) {
      out();
      ack(our_nxt_);
    }
  }
  EXPECT_EQ(c->state(), TcpState::established);
  peer_window_ = 1000;
  ack(our_nxt_);
  Sent d = out();
  EXPECT_EQ(d.seg.payload.size(), 100u);
}

TEST_F(Data, OurWindowClosesForASlowReaderAndReopensWithAnUpdate) {
  auto c = open();
  // Fill the 64 KiB receive buffer without reading.
  size_t given = 0;
  uint16_t window = 1;
  while (window > 0) {
    const size_t n = std::min<size_t>(kSeg, 65536 - given);
    data(pattern(n));
    given += n;
    advance(40ms);
    while (!nothing_sent()) {
      Sent s = out();
      window = s.seg.window;
    }
    ASSERT_LT(given, 70000u);
  }
  EXPECT_EQ(given, 65536u);
  // A probe into the closed window is answered with the same zero window.
  in(kTcpAck, peer_seq_, our_nxt_, peer_window_, {}, {0xAA});
  Sent reply = out();
  EXPECT_EQ(reply.seg.window, 0);
  EXPECT_EQ(reply.seg.ack, peer_seq_);
  // The reader frees space: a window update goes out unasked.
  uint8_t buf[32768];
  ASSERT_EQ(c->read(buf)->bytes, sizeof buf);
  Sent update = out();
  EXPECT_EQ(update.seg.ack, peer_seq_);
  EXPECT_GE(uint32_t(update.seg.window) << 7, 32768u - 128);
}

TEST_F(Data, PacketTooBigShrinksTheSegmentsAndResends) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(2 * kSeg)));
  const Sent first = out();
  drain();
  uint8_t quote[8];
  store_be16(quote, port_);
  store_be16(quote + 2, peer_port_);
  IcmpError e;
  e.kind = IcmpError::Kind::packet_too_big;
  e.src = local_;
  e.dst = peer_;
  e.protocol = kProtoTcp;
  e.transport_header = quote;
  // A forged report about a sequence number not in flight is ignored.
  e.mtu = 1000;
  store_be32(quote + 4, first.seg.seq.value - 5000);
  layer_.receive_icmp_error(e, now_);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(c->send_mss(), 1380u);
  store_be32(quote + 4, first.seg.seq.value);
  layer_.receive_icmp_error(e, now_);
  EXPECT_EQ(c->send_mss(), 1000u - 40);
  Sent again = out();
  EXPECT_EQ(again.seg.seq, first.seg.seq);
  EXPECT_EQ(again.seg.payload.size(), 1000u - 40 - 12);
}

TEST_F(Data, IdleConnectionGivesItsBuffersBack) {
  auto c = open();
  data(pattern(5000));
  ASSERT_TRUE(c->write(pattern(5000)));
  EXPECT_GT(c->buffer_footprint(), 0u);
  read_all(*c);
  while (!nothing_sent()) out();
  ack(our_nxt_);
  advance(2s);
  drain();
  EXPECT_EQ(c->buffer_footprint(), 0u);
  EXPECT_EQ(c->state(), TcpState::established);
}

TEST_F(Data, ReceiveBufferGrowsForAFastReader) {
  auto c = open();
  const size_t start = c->receive_window_limit();
  EXPECT_EQ(start, 64u * 1024);
  // The peer fills the window every round trip and the reader keeps up.
  for (int round = 0; round < 12; ++round) {
    const size_t window = c->receive_window_limit();
    for (size_t sent = 0; sent + kSeg <= window; sent += kSeg) data(pattern(kSeg));
    read_all(*c);
    now_ += rtt_;
    data(pattern(1));
    read_all(*c);
    drain();
  }
  EXPECT_GE(c->receive_window_limit(), 4u * 1024 * 1024);
}

TEST_F(Data, SendBufferFollowsTheCongestionWindowAndWakesTheWriter) {
  auto c = open();
  int woken = 0;
  c->set_on_writable([&] { ++woken; });
  const auto bytes = pattern(1 << 20);
  auto first = c->write(bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, 64u * 1024) << "a young connection queues at most 64 KiB";
  EXPECT_EQ(*c->write(bytes), IoResult::would_block());
  EXPECT_EQ(woken, 0);
  // The peer acknowledges the first window: room again, and the writer is told.
  while (!nothing_sent()) out();
  ack(our_nxt_);
  EXPECT_EQ(woken, 1);
  auto second = c->write(Bytes(bytes).subspan(first->bytes));
  ASSERT_TRUE(second);
  EXPECT_GT(second->bytes, 0u);
}

// A sender that the peer's window holds back must not grow cwnd on the ACKs of its
// small flight (RFC 7661): twenty rounds of eight segments would otherwise leave cwnd at
// some 170 segments, all of them free to go at once when the window opens. Held to the
// flight it used, cwnd lets about twice that go in the first round after the window
// opens, and grows again from there as the window is used.
TEST_F(Data, AWindowHeldByThePeerDoesNotGrowCwnd) {
  peer_window_ = 8 * kSeg / 128 + 1;  // eight segments at the SYN's window scale of 7
  auto c = open();
  const auto bytes = pattern(1 << 20);
  // One round: what leaves within a round trip, then one ACK for all of it.
  auto round = [&] {
    (void)c->write(bytes);
    size_t sent = 0;
    const Instant end = now_ + rtt_;
    while (layer_.next_deadline() < end && sent < 1000) {
      for (; !nothing_sent(); ++sent) out();
      advance(std::max(layer_.next_deadline(), now_) - now_);
    }
    for (; !nothing_sent(); ++sent) out();
    now_ = end;
    ack(our_nxt_);
    return sent;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(round(), 8u) << "round " << i;
  peer_window_ = 65535;
  ack(our_nxt_);  // the window opens
  const size_t opened = round();
  EXPECT_GE(opened, 16u);
  EXPECT_LE(opened, 20u) << "cwnd grew while the peer's window held the sender";
  EXPECT_GE(round(), 2 * opened - 2) << "slow start goes on once the window is used";
}

// While the link below is held, data waits and acknowledgements do not; once it is let
// go, what waited leaves.
TEST_F(Data, AHeldLinkKeepsDataBackButNotAcks) {
  auto c = open();
  layer_.hold_output(true, now_);
  ASSERT_TRUE(c->write(pattern(4 * kSeg)));
  EXPECT_TRUE(nothing_sent());
  data(pattern(100));
  data(pattern(100));
  advance(50ms);
  ASSERT_FALSE(nothing_sent()) << "the peer's data is acknowledged";
  Seq acked = peer_iss_;
  while (!nothing_sent()) {
    const Sent s = out();
    EXPECT_TRUE(s.seg.payload.empty());
    acked = s.seg.ack;
  }
  EXPECT_EQ(acked, peer_seq_);
  layer_.hold_output(false, now_);
  size_t sent = 0;
  for (; !nothing_sent(); ++sent) EXPECT_EQ(out().seg.payload.size(), kSeg);
  EXPECT_EQ(sent, 4u);
}

TEST_F(Data, LostTailIsProbedAfterTwoRoundTrips) {
  std::shared_ptr<TcpConnection> c;
  std::vector<Sent> flight;
  ASSERT_NO_FATAL_FAILURE(start(5 * kSeg, 5, c, flight));
  ack(flight[3].seg.seq);  // the last two segments were lost: no duplicate ACK will come
  // SRTT is 10 ms: the probe is due after 2 SRTT, long before the 200 ms RTO.
  advance(19ms);
  EXPECT_TRUE(nothing_sent());
  advance(1ms);
  Sent probe = out();
  EXPECT_EQ(probe.seg.seq, flight[4].seg.seq) << "the last segment goes again";
  EXPECT_EQ(probe.seg.payload.size(), kSeg);
  EXPECT_EQ(layer_.counters()[TcpEvent::tail_probes], 1u);
  EXPECT_EQ(layer_.counters()[TcpEvent::timeouts], 0u);
  // The probe's ACK SACKs the last segment; the hole before it goes at the RTO.
  TcpOptions sack;
  sack.sack_count = 1;
  sack.sack[0] = {flight[4].seg.seq, our_nxt_};
  ack(flight[3].seg.seq, sack);
  advance(300ms);
  bool repaired = false;
  while (!nothing_sent()) repaired |= out().seg.seq == flight[3].seg.seq;
  EXPECT_TRUE(repaired);
}

// A probe that retransmitted the tail and alone repaired it proves a loss: the window
// is cut as a recovery would have cut it. When the ACK reports the probe as a duplicate,
// the original had arrived and the window stays.
TEST_F(Data, ATailRepairedByTheProbeReducesTheWindow) {
  size_t next_round[2];
  for (const bool original_arrived : {false, true}) {
    SCOPED_TRACE(original_arrived ? "original arrived" : "tail lost");
    peer_port_ += 1;
    auto c = open();
    ASSERT_TRUE(c->write(pattern(5 * kSeg)));
    std::vector<Sent> flight;
    while (!nothing_sent()) flight.push_back(out());
    now_ += rtt_;
    ack(flight[3].seg.seq);  // the last two are late or lost
    advance(20ms);
    ASSERT_EQ(out().seg.seq, flight[4].seg.seq) << "the probe";
    now_ += rtt_;
    TcpOptions o;
    if (original_arrived) {
      o.sack_count = 1;
      o.sack[0] = {flight[4].seg.seq, our_nxt_};
    }
    ack(our_nxt_, o);
    ASSERT_TRUE(c->write(pattern(60 * kSeg)));
    size_t& round = next_round[original_arrived];
    for (round = 0; !nothing_sent(); ++round) out();
    c->abort();
    drain();
  }
  // Five segments did not fill the initial window, so it did not grow.
  EXPECT_EQ(next_round[true], 10u) << "the initial window";
  EXPECT_EQ(next_round[false], 7u) << "CUBIC's 0.7 of it";
}

// A caller whose clock reads earlier than the last one it gave (two clocks, one stale)
// must not make the TSvals go back: the peer would drop those segments as old (PAWS).
TEST_F(Data, TimestampsNeverGoBackwards) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(kSeg)));
  const uint32_t first = out().seg.options.timestamps->value;
  now_ -= 50ms;
  ASSERT_TRUE(c->write(pattern(kSeg)));
  EXPECT_EQ(out().seg.options.timestamps->value, first);
  now_ += 60ms;
  ASSERT_TRUE(c->write(pattern(kSeg)));
  EXPECT_EQ(out().seg.options.timestamps->value, first + 10) << "and follow the clock again";
}
}  // namespace
}  // namespace burrow::net::testing
