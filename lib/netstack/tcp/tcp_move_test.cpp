// A connection moving from one TcpLayer to another mid-transfer (release, then adopt):
// nothing is sent for the move, no byte is lost or reordered, its timers run on the new
// layer and nothing of the old one is touched again; what cannot move stays put.
#include <gtest/gtest.h>

#include <functional>

#include "lib/netstack/tcp/tcp_bulk_peer.hpp"
#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

constexpr size_t kSeg = 1380 - 12;  // a full segment's payload beside timestamps

// Halfway through a bulk transfer both ways, with segments in flight in both directions,
// the connection moves to another layer and the peer's segments go there; the first of
// what the new layer sends is lost in a blackout that no ACK reports, so only the new
// layer's timers (a tail loss probe or the RTO) can repair it.
TEST(TcpMove, ABulkTransferMovedMidwayCompletesOnTheNewLayer) {
  struct PathCase {
    const char* name;
    double drop;
    double reorder;
  };
  const PathCase cases[] = {{"clean", 0, 0}, {"1% loss, reordering", 0.01, 0.03}};
  constexpr size_t kBytes = 1 << 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = [&](uint64_t seed) {
      return ImpairmentConfig{.seed = seed, .drop = k.drop, .reorder = k.reorder, .delay = 10ms};
    };
    BulkTransfer t(path(7), path(8), TcpConfig{}, kBytes);
    SeededRandom random(4);
    TcpLayer other(
        t.out, random, [](const IpAddress& a) { return a == kUs; }, [&] { return t.now; });
    FourTuple tuple;
    uint64_t old_counts = 0;
    const auto move = [&] {
      // Ours halfway to the peer; the peer's, slower through loss, under way.
      const size_t sent = t.peer.received().size();
      const bool midway = t.conn && sent > kBytes / 4 && sent < kBytes * 3 / 4 &&
                          t.got.size() > 0 && t.got.size() < kBytes && t.to_us.size() > 0 &&
                          t.to_peer.size() > 0;
      if (t.tcp != &t.layer || !midway) return;
      tuple = t.conn->tuple();
      const uint64_t sent_before = t.to_peer.stats().pushed;
      std::shared_ptr<TcpConnection> c = t.layer.release(tuple);
      ASSERT_EQ(c, t.conn);
      EXPECT_FALSE(t.layer.knows(tuple));
      EXPECT_EQ(t.layer.next_deadline(), kNever) << "a timer stayed with the old layer";
      old_counts = t.layer.counters().total();
      other.adopt(std::move(c), t.now);
      EXPECT_EQ(t.to_peer.stats().pushed, sent_before) << "the move sent something";
      t.tcp = &other;
      t.out.lost_until = t.now + 30ms;
    };
    ASSERT_NO_FATAL_FAILURE(t.run(move));
    ASSERT_EQ(t.tcp, &other) << "the transfer ended before it was midway";
    t.expect_delivered();
    EXPECT_GT(t.out.lost, 0u);
    EXPECT_GT(other.counters()[TcpEvent::tail_probes] + other.counters()[TcpEvent::timeouts], 0u)
        << "the new layer's timers found the loss";
    EXPECT_EQ(t.layer.counters().total(), old_counts) << "the old layer was used after the move";
    EXPECT_EQ(t.layer.connection_count(), 0u) << "a TIME-WAIT record too belongs to the new layer";
    EXPECT_TRUE(t.conn->state() == TcpState::closed || t.conn->state() == TcpState::last_ack)
        << to_string(t.conn->state());
  }
}

// A second layer on the same link, whose clock may lag the first one's.
class Move : public TcpScript {
 protected:
  FourTuple tuple() const { return {local(), port_, peer(), peer_port_}; }
  // Moves the connection of tuple() to the other layer, where the peer's segments go
  // from now on.
  void move() {
    std::shared_ptr<TcpConnection> c = layer_.release(tuple());
    ASSERT_TRUE(c);
    ASSERT_FALSE(layer_.knows(tuple()));
    other_.adopt(std::move(c), now_ - lag_);
    tcp_ = &other_;
  }
  // Adopting `c` aborts it: the peer gets a RST, a waiting reader is called back, and
  // reading and writing fail.
  void expect_aborted_on_adopt(TcpConnection& c) {
    uint8_t byte = 0;
    ASSERT_EQ(*c.read(MutableBytes(&byte, 1)), IoResult::would_block());
    int woken = 0;
    c.set_on_readable([&] { ++woken; });
    std::shared_ptr<TcpConnection> moving = layer_.release(tuple());
    ASSERT_EQ(moving.get(), &c);
    drain();
    other_.adopt(std::move(moving), now_);
    const Sent rst = out();
    EXPECT_TRUE(rst.seg.has(kTcpRst));
    EXPECT_EQ(rst.seg.dst_port, peer_port_);
    EXPECT_EQ(rst.seg.seq, our_nxt_);
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(c.read(MutableBytes(&byte, 1)));
    EXPECT_FALSE(c.write(Bytes(&byte, 1)));
  }

  Duration lag_{};
  SeededRandom other_random_{43};
  TcpLayer other_{ip_, other_random_, [this](const IpAddress& a) { return a == local_; },
                  [this] { return now_ - lag_; }};
};

// Each case leaves a connection (or its TIME-WAIT record, or nothing) for tuple() that
// release must refuse, leaving the layer as it was.
TEST_F(Move, ReleaseRefusesWhatCannotMoveAndChangesNothing) {
  struct Case {
    const char* name;
    bool known;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"no such connection", false,
       [&] {
         open();
         ++peer_port_;
       }},
      {"SYN-RECEIVED", true, [&] { in(kTcpSyn, peer_iss_, Seq(0), 65535); }},
      {"TIME-WAIT", true,
       [&] {
         auto c = open();
         c->close();
         out();              // FIN
         data({}, kTcpFin);  // acknowledges it, with the peer's FIN
         ASSERT_TRUE(layer_.in_time_wait(tuple()));
       }},
      {"waiting to be accepted", true,
       [&] {
         in(kTcpSyn, peer_iss_, Seq(0), 65535);
         peer_seq_ = peer_iss_ + 1;
         ack(out().seg.seq + 1);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    ASSERT_NO_FATAL_FAILURE(k.reach());
    drain();
    ASSERT_EQ(layer_.knows(tuple()), k.known);
    const size_t connections = layer_.connection_count();
    const size_t queued = listener_->queued();
    const Instant deadline = layer_.next_deadline();
    EXPECT_EQ(layer_.release(tuple()), nullptr);
    EXPECT_EQ(layer_.knows(tuple()), k.known);
    EXPECT_EQ(layer_.connection_count(), connections);
    EXPECT_EQ(listener_->queued(), queued);
    EXPECT_EQ(layer_.next_deadline(), deadline);
    EXPECT_TRUE(nothing_sent());
  }
  // The one waiting in the queue is still handed out whole.
  auto accepted = listener_->try_accept();
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->state(), TcpState::established);
}

TEST_F(Move, ALayerThatTakesNoConnectionsAbortsTheOneItIsGiven) {
  auto c = open();
  other_.abort_all();
  expect_aborted_on_adopt(*c);
  EXPECT_FALSE(other_.knows(tuple()));
}

// Two connections for one tuple on one layer would be a caller's fault: the one already
// there is kept, the newcomer aborted.
TEST_F(Move, ALayerThatKnowsTheTupleKeepsItsOwnAndAbortsTheNewcomer) {
  auto first = open();
  ASSERT_NO_FATAL_FAILURE(move());
  tcp_ = &layer_;
  peer_iss_ = peer_seq_ + 100000;
  auto second = open();  // the same tuple, now unknown to layer_
  expect_aborted_on_adopt(*second);
  ASSERT_TRUE(other_.knows(tuple()));
  EXPECT_EQ(first->state(), TcpState::established);
  ASSERT_TRUE(first->write(pattern(100)));
  EXPECT_EQ(out().seg.payload.size(), 100u) << "the first one still sends, from its layer";
}

// Data that waits for a held link, before or after the move, leaves once neither holds
// it, and only then; nothing of it is lost or sent twice.
TEST_F(Move, OutputHeldOnEitherSideWaitsForTheLinkItIsOn) {
  struct Case {
    const char* name;
    bool held_before;
    bool held_after;
    size_t segments;  // written before the move
  };
  const Case cases[] = {
      {"held before the move only", true, false, 4},
      {"held on both sides", true, true, 4},
      // Ten segments fill the initial window; the ACK for them reaches the new layer.
      {"held after the move only", false, true, 14},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++peer_port_;
    tcp_ = &layer_;
    auto c = open();
    layer_.hold_output(k.held_before, now_);
    other_.hold_output(k.held_after, now_);
    const auto bytes = pattern(k.segments * kSeg);
    ASSERT_TRUE(c->write(bytes));
    std::vector<uint8_t> arrived;
    const auto take = [&] {
      while (!nothing_sent()) {
        const auto p = out().payload();
        arrived.insert(arrived.end(), p.begin(), p.end());
      }
    };
    take();
    ASSERT_NO_FATAL_FAILURE(move());
    take();
    now_ += rtt_;
    if (!arrived.empty()) ack(our_nxt_);  // what arrived is acknowledged, to the new layer
    advance(100ms);
    layer_.hold_output(false, now_);  // the old layer has nothing of it to let go
    take();
    if (k.held_after) {
      EXPECT_LT(arrived.size(), bytes.size()) << "data left through a held link";
      other_.hold_output(false, now_);
      take();
    }
    EXPECT_TRUE(arrived == bytes) << arrived.size() << " of " << bytes.size() << " bytes";
    c->abort();
    drain();
  }
}

// The new layer's clock may read earlier than the old one's last did: the connection's
// TSvals must not go back, or the peer would drop its segments as old (PAWS).
TEST_F(Move, TimestampsDoNotGoBackOnALaggingLayer) {
  auto c = open();
  ASSERT_TRUE(c->write(pattern(kSeg)));
  const uint32_t before = out().seg.options.timestamps->value;
  lag_ = 50ms;
  ASSERT_NO_FATAL_FAILURE(move());
  ASSERT_TRUE(c->write(pattern(kSeg)));
  EXPECT_GE(out().seg.options.timestamps->value, before);
}

// What the connection reads from its layer's settings after the handshake, it reads from
// the new layer's: here the delayed ACK of a lone segment.
TEST_F(Move, TheNewLayersSettingsHoldFromTheMoveOn) {
  TcpConfig config;
  config.delayed_ack = 200ms;
  SeededRandom random(44);
  TcpLayer slow(
      ip_, random, [this](const IpAddress& a) { return a == local_; }, [this] { return now_; },
      config);
  auto c = open();
  for (int i = 0; i < 20; ++i) data(pattern(100));  // past the quick ACKs of a young connection
  advance(50ms);                                    // and the delayed ACK that is due
  ASSERT_FALSE(nothing_sent());
  drain();
  slow.adopt(layer_.release(tuple()), now_);
  tcp_ = &slow;
  data(pattern(100));
  advance(199ms);
  EXPECT_TRUE(nothing_sent()) << "an ACK at the old layer's delay";
  advance(1ms);
  EXPECT_EQ(out().seg.ack, peer_seq_);
}

}  // namespace
}  // namespace burrow::net::testing
