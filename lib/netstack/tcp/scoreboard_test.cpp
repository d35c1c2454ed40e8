#include "lib/netstack/tcp/scoreboard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

// Offsets in these tests are relative to a base just below the sequence wrap, so every
// comparison crosses it. Ten segments of 100 bytes are outstanding: [0, 1000).
constexpr uint32_t kSmss = 100;
constexpr Seq kBase(0xffffff38);  // wraps 200 bytes in

Seq at(uint32_t offset) {
  return kBase + offset;
}
uint32_t off(Seq s) {
  return seq_len(kBase, s);
}

struct Board {
  explicit Board(bool sack = true) : sb(kBase, kSmss, sack) { sb.on_send(at(1000)); }
  Scoreboard::Update ack(uint32_t cum, std::vector<std::pair<uint32_t, uint32_t>> blocks = {}) {
    std::vector<SackBlock> b;
    for (auto [l, r] : blocks) b.push_back({at(l), at(r)});
    return sb.update(at(cum), b);
  }
  struct Next {
    Scoreboard::Kind kind;
    uint32_t from, len;
    friend bool operator==(const Next&, const Next&) = default;
  };
  std::optional<Next> next(bool new_data = false) const {
    auto s = sb.next_seg(new_data);
    if (!s) return std::nullopt;
    return Next{s->kind, off(s->seq), s->len};
  }
  void retransmit(bool new_data = false) { sb.on_retransmit(*sb.next_seg(new_data)); }
  Scoreboard sb;
};

using K = Scoreboard::Kind;
using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

// IsLost, pipe and NextSeg (outside recovery, no new data) for one SACK state each.
// Outside recovery a hole that is not deemed lost is left alone: it is most likely late.
TEST(Scoreboard, LossPipeAndNextSegFollowTheSackedRanges) {
  struct Case {
    const char* what;
    Blocks blocks;
    std::vector<uint32_t> lost, not_lost;
    uint32_t pipe;
    std::optional<Board::Next> next;
  };
  const std::vector<Case> cases = {
      {"nothing SACKed", {}, {}, {0, 999}, 1000, std::nullopt},
      {"one segment SACKed", {{100, 200}}, {}, {0, 99, 200}, 900, std::nullopt},
      {"two segments SACKed: not more than 2 SMSS", {{100, 300}}, {}, {0}, 800, std::nullopt},
      {"three segments SACKed in one range",
       {{100, 400}},
       {0, 99},
       {100, 400},
       600,
       Board::Next{K::lost, 0, 100}},
      {"three discontiguous ranges",
       {{100, 200}, {300, 400}, {500, 600}},
       {0, 99},
       {200, 299, 400, 600},
       600,
       Board::Next{K::lost, 0, 100}},
      {"bytes rule deep in the window",
       {{300, 500}, {600, 700}},
       {0, 150, 299},
       {300, 500, 599, 700},
       400,
       Board::Next{K::lost, 0, 100}},
      {"four ranges: lost below the lowest range that has 3 above it",
       {{100, 150}, {200, 250}, {300, 350}, {400, 450}},
       {0, 99, 150, 199},
       {250, 350, 450},
       650,
       Board::Next{K::lost, 0, 100}},
      {"blocks beyond SND.NXT are clipped", {{900, 1200}}, {}, {0}, 900, std::nullopt},
      {"inverted block ignored", {{500, 400}}, {}, {0}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.ack(0, c.blocks);
    for (uint32_t s : c.lost) EXPECT_TRUE(b.sb.is_lost(at(s))) << s;
    for (uint32_t s : c.not_lost) EXPECT_FALSE(b.sb.is_lost(at(s))) << s;
    EXPECT_EQ(b.sb.pipe(), c.pipe);
    EXPECT_EQ(b.next(), c.next);
    // With new data to send, only a lost hole comes before it (rule 1 before rule 2).
    const bool lost_first = c.next && c.next->kind == K::lost;
    const Board::Next fresh{K::fresh, 1000, 100};
    EXPECT_EQ(b.next(true), lost_first ? c.next : fresh);
  }
}

TEST(Scoreboard, RangesMergeAndFollowTheCumulativeAck) {
  Board b;
  auto u = b.ack(0, {{200, 300}, {500, 600}});
  EXPECT_EQ(u.newly_sacked, 200u);
  EXPECT_EQ(u.delivered, 200u);
  u = b.ack(0, {{250, 550}});  // bridges both
  EXPECT_EQ(u.newly_sacked, 200u);
  ASSERT_EQ(b.sb.ranges().size(), 1u);
  EXPECT_EQ(b.sb.ranges()[0], (SackBlock{at(200), at(600)}));
  u = b.ack(300);
  EXPECT_EQ(u.acked, 300u);
  EXPECT_EQ(u.delivered, 200u);          // [200, 300) was SACKed already
  EXPECT_EQ(b.sb.sacked_bytes(), 300u);  // [300, 600)
  u = b.ack(700, {{800, 900}});
  EXPECT_EQ(u.acked, 400u);
  EXPECT_EQ(u.delivered, 100u + 100u);  // [600, 700) and [800, 900)
  EXPECT_EQ(b.sb.sacked_bytes(), 100u);
  EXPECT_EQ(b.sb.flight_size(), 300u);
}

TEST(Scoreboard, ReportsDuplicateSacks) {
  Board b;
  b.ack(500);
  EXPECT_TRUE(b.ack(500, {{100, 200}}).dsack);              // below the cumulative ACK
  EXPECT_TRUE(b.ack(500, {{700, 800}, {600, 900}}).dsack);  // inside the second block
  EXPECT_FALSE(b.ack(500, {{600, 700}, {800, 900}}).dsack);
  EXPECT_EQ(b.sb.sacked_bytes(), 300u);  // D-SACKs below SND.UNA add nothing
}

TEST(Scoreboard, BoundsTheNumberOfRanges) {
  Scoreboard sb(kBase, 1, true);
  sb.on_send(at(1000));
  for (uint32_t i = 0; i < 100; ++i) {
    const SackBlock block{at(2 * i + 1), at(2 * i + 2)};
    sb.update(kBase, std::span(&block, 1));
  }
  EXPECT_EQ(sb.ranges().size(), Scoreboard::kMaxRanges);
  EXPECT_EQ(sb.sacked_bytes(), Scoreboard::kMaxRanges);
  EXPECT_EQ(sb.ranges().back().right, at(2 * Scoreboard::kMaxRanges));
}

// A recovery with SACK from the third dupACK to the full ACK, step by step.
TEST(Scoreboard, SackRecoveryRetransmitsLostThenRescues) {
  Board b;
  b.ack(0, {{100, 200}});
  b.sb.on_duplicate_ack();
  b.ack(0, {{100, 300}});
  b.sb.on_duplicate_ack();
  EXPECT_FALSE(b.sb.should_enter_recovery());
  b.ack(0, {{100, 400}});
  b.sb.on_duplicate_ack();
  ASSERT_TRUE(b.sb.should_enter_recovery());
  b.sb.enter_recovery();
  EXPECT_EQ(b.sb.recovery_point(), at(1000));
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 0, 100}));
  b.retransmit();
  // Pipe: [400, 1000) not lost, plus the retransmission of [0, 100).
  EXPECT_EQ(b.sb.pipe(), 700u);
  EXPECT_EQ(b.next(true), (Board::Next{K::fresh, 1000, 100}));
  // No new data to send: no hole below the highest SACK is left, so the rescue
  // retransmission takes the highest unSACKed segment, once.
  EXPECT_EQ(b.next(), (Board::Next{K::rescue, 900, 100}));
  b.retransmit();
  EXPECT_EQ(b.next(), std::nullopt);
  EXPECT_EQ(b.sb.pipe(), 700u);  // the rescue does not count in HighRxt

  // More SACKs arrive: [500, 800) makes [400, 500) lost as well.
  b.ack(0, {{500, 800}, {100, 400}});
  EXPECT_TRUE(b.sb.is_lost(at(450)));
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 400, 100}));
  b.retransmit();
  EXPECT_FALSE(b.sb.should_enter_recovery());  // already in recovery
  auto u = b.ack(800);
  EXPECT_FALSE(u.recovery_ended);
  u = b.ack(1000);
  EXPECT_TRUE(u.recovery_ended);
  EXPECT_FALSE(b.sb.in_recovery());
}

// Without SACK: dupACKs shrink pipe, the third one marks SND.UNA lost, and each partial
// ACK marks the next segment lost, as NewReno retransmits it.
TEST(Scoreboard, NewRenoFallbackWithoutSack) {
  Board b(/*sack=*/false);
  b.sb.on_duplicate_ack();
  EXPECT_EQ(b.sb.pipe(), 900u);
  b.sb.on_duplicate_ack();
  EXPECT_EQ(b.sb.pipe(), 800u);
  EXPECT_FALSE(b.sb.should_enter_recovery());
  b.sb.on_duplicate_ack();
  EXPECT_TRUE(b.sb.is_lost(at(0)));
  ASSERT_TRUE(b.sb.should_enter_recovery());
  b.sb.enter_recovery();
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 0, 100}));
  b.retransmit();
  EXPECT_EQ(b.sb.pipe(), 700u);       // 900 unlost − 300 dupACKed + 100 retransmitted
  EXPECT_EQ(b.next(), std::nullopt);  // no rescue without SACK
  // Segment [500, 600) was lost too: the partial ACK stops there.
  auto u = b.ack(500);
  EXPECT_EQ(u.acked, 500u);
  EXPECT_FALSE(u.recovery_ended);
  EXPECT_TRUE(b.sb.is_lost(at(500)));
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 500, 100}));
  b.retransmit();
  EXPECT_EQ(b.sb.pipe(), 500u);
  u = b.ack(1000);
  EXPECT_TRUE(u.recovery_ended);
  EXPECT_EQ(b.sb.pipe(), 0u);
}

// An RTO forgets the SACKs (the peer may have reneged) and takes everything outstanding
// as lost; no new recovery starts for data sent before it.
TEST(Scoreboard, TimeoutClearsSacksAndRetransmitsFromSndUna) {
  Board b;
  b.ack(0, {{100, 200}, {300, 400}, {500, 600}});
  b.sb.on_duplicate_ack();
  b.sb.on_rto();
  EXPECT_TRUE(b.sb.ranges().empty());
  EXPECT_EQ(b.sb.pipe(), 0u);
  for (uint32_t s : {0u, 150u, 999u}) EXPECT_TRUE(b.sb.is_lost(at(s))) << s;
  EXPECT_EQ(b.next(true), (Board::Next{K::lost, 0, 100}));
  b.retransmit();
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 100, 100}));  // the old SACK no longer counts
  EXPECT_EQ(b.sb.pipe(), 100u);
  // SACKs after the timeout are used again.
  b.ack(100, {{200, 500}});
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 100, 100}));
  b.sb.on_duplicate_ack();
  b.sb.on_duplicate_ack();
  b.sb.on_duplicate_ack();
  EXPECT_FALSE(b.sb.should_enter_recovery());  // still before the recovery point
  b.sb.on_send(at(1200));
  b.ack(1000);
  b.ack(1000, {{1100, 1200}});
  b.sb.on_duplicate_ack();
  b.sb.on_duplicate_ack();
  b.sb.on_duplicate_ack();
  EXPECT_TRUE(b.sb.should_enter_recovery());  // new data, new loss event
}

// Gigabytes go by without loss, so the sequence space wraps several times; loss
// detection and recovery must work the same afterwards.
TEST(Scoreboard, WorksAfterTheSequenceSpaceWraps) {
  for (bool sack : {true, false}) {
    SCOPED_TRACE(sack ? "SACK" : "no SACK");
    Scoreboard sb(kBase, kSmss, sack);
    Seq una = kBase;
    for (int i = 0; i < 11; ++i) {  // 11 GB, 1 GB per ACK: the old marks now look ahead
      una += 1u << 30;
      sb.on_send(una);
      sb.update(una, {});
    }
    sb.on_send(una + 1000);
    EXPECT_EQ(sb.pipe(), 1000u);
    EXPECT_FALSE(sb.is_lost(una));
    EXPECT_FALSE(sb.should_enter_recovery());
    const SackBlock block{una + 100, una + 400};
    for (int d = 0; d < 3; ++d) {
      sb.update(una, sack ? std::span(&block, 1) : std::span<const SackBlock>());
      sb.on_duplicate_ack();
    }
    EXPECT_TRUE(sb.is_lost(una));
    ASSERT_TRUE(sb.should_enter_recovery());
    sb.enter_recovery();
    const auto next = sb.next_seg(false);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->kind, Scoreboard::Kind::lost);
    EXPECT_EQ(next->seq, una);
  }
}

// A hole below SACKed data that is not deemed lost is resent only in recovery (rule 3),
// after the lost ones. And what one recovery resent stays resent when the next one
// starts, so a copy still in flight is not sent again as lost.
TEST(Scoreboard, HolesNotDeemedLostWaitForRecoveryAndResentBytesStayResent) {
  Board b;
  b.ack(0, {{100, 200}, {300, 400}});
  EXPECT_EQ(b.next(), std::nullopt);
  b.sb.mark_lost(at(100));  // as RACK would
  ASSERT_TRUE(b.sb.should_enter_recovery());
  b.sb.enter_recovery();
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 0, 100}));
  b.retransmit();
  EXPECT_EQ(b.next(), (Board::Next{K::hole, 200, 100}));
  b.retransmit();
  // New data beyond the recovery point; its first segment is lost and resent at once.
  b.sb.on_send(at(1500));
  b.sb.mark_lost(at(1100));
  b.ack(1000, {{1100, 1500}});
  ASSERT_FALSE(b.sb.in_recovery());
  EXPECT_EQ(b.next(), (Board::Next{K::lost, 1000, 100}));
  b.retransmit();
  ASSERT_TRUE(b.sb.should_enter_recovery());
  b.sb.enter_recovery();
  EXPECT_NE(b.next(), (Board::Next{K::lost, 1000, 100}));
}

}  // namespace
}  // namespace burrow::net
