#include "lib/netstack/storage/byte_ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

#include "lib/base/random.hpp"

namespace burrow::net {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<uint8_t> contents(const ByteRing& ring, size_t offset, size_t len) {
  std::vector<uint8_t> out(len);
  out.resize(ring.peek(offset, out));
  return out;
}

TEST(ByteRing, AllocatesNothingUntilUsedAndGrowsByDoublingToTheLimit) {
  ByteRing ring(20000);
  EXPECT_EQ(ring.capacity(), 0u);
  struct Step {
    size_t write;
    size_t taken;
    size_t capacity;
  };
  constexpr Step steps[] = {
      {100, 100, 4096},     {3996, 3996, 4096},  // exactly full
      {1, 1, 8192},         {8000, 8000, 16384},
      {10000, 7903, 20000},  // clipped to the limit, and so is the block
      {10, 0, 20000},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(ring.write(pattern(s.write)), s.taken);
    EXPECT_EQ(ring.capacity(), s.capacity);
  }
  EXPECT_EQ(ring.size(), 20000u);
  EXPECT_EQ(ring.space(), 0u);
}

TEST(ByteRing, ShrinksWhenDrained) {
  ByteRing ring(1 << 20);
  ring.write(pattern(100000));
  EXPECT_GE(ring.capacity(), 100000u);
  ring.consume(99000);
  ring.shrink_to_fit();
  EXPECT_EQ(ring.capacity(), ByteRing::kMinCapacity);
  EXPECT_EQ(contents(ring, 0, 1000), pattern(1000, uint8_t(99000 % 256)));
  ring.consume(1000);
  ring.shrink_to_fit();
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_EQ(ring.write(pattern(10)), 10u);  // and is usable again
  EXPECT_EQ(contents(ring, 0, 10), pattern(10));
}

TEST(ByteRing, SpansSplitAtTheWrap) {
  ByteRing ring(4096);
  ring.write(pattern(4000));
  ring.consume(3000);
  ring.write(pattern(2000, 7));  // 96 bytes to the end of the block, 1904 wrapped
  ASSERT_EQ(ring.capacity(), 4096u);
  const RingSpans s = ring.spans(900, 300);
  EXPECT_EQ(s.first.size(), 196u);
  EXPECT_EQ(s.second.size(), 104u);
  std::vector<uint8_t> joined(s.first.begin(), s.first.end());
  joined.insert(joined.end(), s.second.begin(), s.second.end());
  auto expect = pattern(100, uint8_t(3900 % 256));
  auto tail = pattern(200, 7);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, expect);
  EXPECT_EQ(ring.spans(2999, 10).size(), 1u);  // clipped at the end
  EXPECT_EQ(ring.spans(3000, 10).size(), 0u);
}

TEST(ByteRing, WriteAheadBecomesReadableOnCommitAndSurvivesGrowth) {
  ByteRing ring(1 << 16);
  ring.write(pattern(10));
  EXPECT_EQ(ring.write_at(5000, pattern(100, uint8_t(5010 % 256))), 100u);  // forces a larger block
  EXPECT_EQ(ring.size(), 10u);
  EXPECT_EQ(ring.write_at(0, pattern(5000, 10)), 5000u);
  ring.commit(5100);
  EXPECT_EQ(contents(ring, 0, 5110), pattern(5110));
  EXPECT_EQ(ring.write_at(ring.space(), pattern(1)), 0u);  // beyond the limit
  EXPECT_EQ(ring.write_at(ring.space() - 1, pattern(5)), 1u);
}

TEST(ByteRing, LimitCanBeRaisedAndNotLoweredBelowContents) {
  ByteRing ring(100);
  EXPECT_EQ(ring.write(pattern(150)), 100u);
  ring.set_limit(300);
  EXPECT_EQ(ring.write(pattern(150)), 150u);
  ring.set_limit(10);
  EXPECT_EQ(ring.limit(), 250u);
  EXPECT_EQ(ring.space(), 0u);
}

// Random operations against a deque: the ring must hold the same bytes throughout.
TEST(ByteRing, MatchesASimpleQueueUnderRandomOperations) {
  SeededRandom random(42);
  ByteRing ring(50000);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int i = 0; i < 20000; ++i) {
    switch (random.below(5)) {
      case 0:
      case 1: {
        std::vector<uint8_t> data(random.below(3000));
        for (auto& b : data) b = next++;
        const size_t taken = ring.write(data);
        ASSERT_EQ(taken, std::min(data.size(), 50000 - model.size()));
        model.insert(model.end(), data.begin(), data.begin() + long(taken));
        next = uint8_t(next - (data.size() - taken));
        break;
      }
      case 2: {
        const size_t n = random.below(uint32_t(model.size()) + 1);
        ring.consume(n);
        model.erase(model.begin(), model.begin() + long(n));
        break;
      }
      case 3:
        if (random.below(10) == 0) ring.shrink_to_fit();
        break;
      case 4: {
        const size_t off = random.below(uint32_t(model.size()) + 1);
        const size_t len = random.below(4000);
        const auto got = contents(ring, off, len);
        ASSERT_EQ(got.size(), std::min(len, model.size() - off));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + long(off)));
        break;
      }
    }
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_LE(ring.capacity(), 50000u);
  }
}

}  // namespace
}  // namespace burrow::net
