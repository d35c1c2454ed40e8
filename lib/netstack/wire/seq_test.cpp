#include "lib/netstack/wire/seq.hpp"

#include <gtest/gtest.h>

namespace burrow::net {
namespace {

struct OrderCase {
  uint32_t a;
  uint32_t b;
  int32_t diff;  // a - b
};

// Pairs on both sides of the wrap and of the half-circle boundary.
constexpr OrderCase kOrderCases[] = {
    {0, 0, 0},
    {1, 0, 1},
    {0, 1, -1},
    {0, 0xffffffff, 1},  // 0 follows 2^32-1
    {0xffffffff, 0, -1},
    {10, 0xfffffff0, 26},          // across the wrap
    {0x7fffffff, 0, 0x7fffffff},   // the farthest "after"
    {0x80000001, 0, -0x7fffffff},  // one past half the circle reads as "before"
    {1000, 2000, -1000},
};

TEST(Seq, ComparesModulo2To32) {
  for (const auto& c : kOrderCases) {
    const Seq a(c.a), b(c.b);
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(seq_diff(a, b), c.diff);
    EXPECT_EQ(seq_lt(a, b), c.diff < 0);
    EXPECT_EQ(seq_le(a, b), c.diff <= 0);
    EXPECT_EQ(seq_gt(a, b), c.diff > 0);
    EXPECT_EQ(seq_ge(a, b), c.diff >= 0);
    EXPECT_EQ(seq_max(a, b), c.diff >= 0 ? a : b);
    EXPECT_EQ(seq_min(a, b), c.diff <= 0 ? a : b);
  }
}

TEST(Seq, ArithmeticWraps) {
  EXPECT_EQ(Seq(0xfffffffe) + 5, Seq(3));
  EXPECT_EQ(add(Seq(0xffffffff), 1), Seq(0));
  EXPECT_EQ(Seq(2) - 3, Seq(0xffffffff));
  Seq s(0xfffffff0);
  s += 0x20;
  EXPECT_EQ(s, Seq(0x10));
  s -= 0x11;
  EXPECT_EQ(s, Seq(0xffffffff));
  EXPECT_EQ(seq_len(Seq(0xfffffff0), Seq(0x10)), 0x20u);
}

TEST(Seq, WindowMembershipIsHalfOpen) {
  struct Case {
    uint32_t s, lo, hi;
    bool in;
  };
  constexpr Case cases[] = {
      {5, 5, 10, true},
      {10, 5, 10, false},
      {4, 5, 10, false},
      {0, 0xfffffff0, 0x10, true},
      {0x10, 0xfffffff0, 0x10, false},
      {0xffffffef, 0xfffffff0, 0x10, false},
      {7, 7, 7, false},  // empty window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seq_in(Seq(c.s), Seq(c.lo), Seq(c.hi)), c.in)
        << c.s << " in [" << c.lo << ", " << c.hi << ")";
  }
}

}  // namespace
}  // namespace burrow::net
