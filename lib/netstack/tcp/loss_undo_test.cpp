#include "lib/netstack/tcp/loss_undo.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

// A recovery resends [1000, 1100) with timestamp 500 (and maybe [1300, 1400) at 501);
// then ACKs come. Each case says whether the recovery is proved spurious, and by which.
TEST(LossUndo, EifelAndDsackProveASpuriousRecovery) {
  struct Ack {
    uint32_t ack;
    std::optional<uint32_t> echo;
    std::optional<SackBlock> duplicate;
  };
  struct Case {
    const char* what;
    bool first_time = true;
    bool second_hole = false;
    bool resent_twice = false;
    std::vector<Ack> acks;
    bool spurious;
  };
  const SackBlock hole{Seq(1000), Seq(1100)}, second{Seq(1300), Seq(1400)};
  const Case cases[] = {
      {.what = "the original's echo", .acks = {{1100, 490, {}}}, .spurious = true},
      {.what = "the retransmission's echo", .acks = {{1100, 500, {}}}, .spurious = false},
      {.what = "no echo (0)", .acks = {{1100, 0, {}}}, .spurious = false},
      {.what = "an ACK below the retransmission says nothing",
       .acks = {{1050, 490, {}}, {1100, 500, {}}},
       .spurious = false},
      {.what = "a copy was resent before: no Eifel",
       .first_time = false,
       .acks = {{1100, 490, {}}},
       .spurious = false},
      {.what = "the retransmission came back as a duplicate",
       .acks = {{1100, 500, hole}},
       .spurious = true},
      {.what = "a duplicate of other data",
       .acks = {{1100, 500, SackBlock{Seq(900), Seq(1000)}}},
       .spurious = false},
      {.what = "one of two holes duplicated",
       .second_hole = true,
       .acks = {{1400, 501, hole}},
       .spurious = false},
      {.what = "both holes duplicated",
       .second_hole = true,
       .acks = {{1400, 501, hole}, {1400, 501, second}},
       .spurious = true},
      {.what = "sent twice, one copy duplicated",
       .resent_twice = true,
       .acks = {{1100, 501, hole}},
       .spurious = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LossUndo undo;
    undo.start();
    undo.on_retransmit(Seq(1000), 100, 500, c.first_time);
    if (c.second_hole) undo.on_retransmit(Seq(1300), 100, 501, true);
    if (c.resent_twice) undo.on_retransmit(Seq(1000), 100, 501, false);
    bool spurious = false;
    for (const Ack& a : c.acks) spurious |= undo.on_ack(Seq(a.ack), a.echo, a.duplicate);
    EXPECT_EQ(spurious, c.spurious);
  }
}

TEST(LossUndo, AnEpisodeEndsOnceProvedOrCancelled) {
  LossUndo undo;
  EXPECT_FALSE(undo.on_ack(Seq(1100), 490, {})) << "no recovery yet";
  undo.start();
  undo.on_retransmit(Seq(1000), 100, 500, true);
  EXPECT_TRUE(undo.on_ack(Seq(1100), 490, {}));
  EXPECT_FALSE(undo.on_ack(Seq(1100), 500, SackBlock{Seq(1000), Seq(1100)})) << "once only";
  undo.start();
  undo.on_retransmit(Seq(2000), 100, 600, true);
  undo.cancel();  // an RTO
  EXPECT_FALSE(undo.on_ack(Seq(2100), 590, SackBlock{Seq(2000), Seq(2100)}));
}

}  // namespace
}  // namespace burrow::net
