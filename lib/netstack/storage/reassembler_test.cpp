#include "lib/netstack/storage/reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/base/random.hpp"

namespace burrow::net {
namespace {

// A receiver in miniature: a stream of known bytes, a ring, the assembler, RCV.NXT.
struct Receiver {
  explicit Receiver(size_t limit = 1 << 16,
                    size_t max_ranges = OutOfOrderAssembler::kDefaultMaxRanges, uint32_t irs = 1000)
      : ring(limit), assembler(max_ranges), rcv_nxt(irs), base(irs) {}

  // Delivers stream bytes [pos, pos + len) the way the connection would: trims what is
  // before RCV.NXT, passes the rest with its offset.
  OutOfOrderAssembler::Insert segment(size_t pos, size_t len) {
    std::vector<uint8_t> bytes(len);
    for (size_t k = 0; k < len; ++k) bytes[k] = byte_at(pos + k);
    return segment_bytes(pos, bytes);
  }
  OutOfOrderAssembler::Insert segment_bytes(size_t pos, const std::vector<uint8_t>& bytes) {
    const size_t done = seq_len(base, rcv_nxt);
    size_t skip = done > pos ? std::min(done - pos, bytes.size()) : 0;
    auto r = assembler.insert(ring, pos + skip - done, Bytes(bytes).subspan(skip));
    rcv_nxt += uint32_t(r.delivered);
    return r;
  }
  static uint8_t byte_at(size_t pos) { return uint8_t(pos * 7 + pos / 251); }
  std::vector<uint8_t> readable() const {
    std::vector<uint8_t> out(ring.size());
    ring.peek(0, out);
    return out;
  }
  std::vector<SackBlock> sacks(size_t max) const {
    std::array<SackBlock, kMaxSackBlocks> blocks;
    const size_t n = assembler.sack_blocks(rcv_nxt, std::span(blocks).first(max));
    return {blocks.begin(), blocks.begin() + long(n)};
  }
  SackBlock block(size_t from, size_t to) const {
    return {base + uint32_t(from), base + uint32_t(to)};
  }

  ByteRing ring;
  OutOfOrderAssembler assembler;
  Seq rcv_nxt;
  Seq base;
};

TEST(OutOfOrderAssembler, DeliversWhenHolesFill) {
  Receiver rx;
  EXPECT_EQ(rx.segment(0, 100).delivered, 100u);
  auto r = rx.segment(200, 100);
  EXPECT_EQ(r.delivered, 0u);
  EXPECT_EQ(r.stored, 100u);
  r = rx.segment(400, 50);
  EXPECT_EQ(r.stored, 50u);
  r = rx.segment(250, 100);  // overlaps [200, 300): only [300, 350) is new
  EXPECT_EQ(r.stored, 50u);
  EXPECT_FALSE(r.duplicate);
  r = rx.segment(200, 100);  // a duplicate of held bytes
  EXPECT_EQ(r.stored, 0u);
  EXPECT_TRUE(r.duplicate);
  EXPECT_EQ(rx.assembler.range_count(), 2u);
  // A duplicate puts the block holding it first, where RFC 2883 wants it after the D-SACK.
  EXPECT_TRUE(rx.segment(410, 20).duplicate);
  EXPECT_EQ(rx.sacks(4), (std::vector{rx.block(400, 450), rx.block(200, 350)}));
  r = rx.segment(350, 50);  // joins [200, 350) and [400, 450)
  EXPECT_EQ(r.stored, 50u);
  EXPECT_EQ(rx.assembler.range_count(), 1u);
  EXPECT_EQ(rx.assembler.pending_bytes(), 250u);
  r = rx.segment(50, 100);  // [50, 100) is old; [100, 150) is new and in order
  EXPECT_EQ(r.delivered, 50u);
  r = rx.segment(150, 50);  // the last hole
  EXPECT_EQ(r.delivered, 300u);
  EXPECT_TRUE(rx.assembler.empty());
  EXPECT_EQ(seq_len(rx.base, rx.rcv_nxt), 450u);
  const auto got = rx.readable();
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], Receiver::byte_at(k)) << k;
}

TEST(OutOfOrderAssembler, KeepsHeldBytesWhenAnOverlapDisagrees) {
  Receiver rx;
  rx.segment_bytes(10, std::vector<uint8_t>(10, 'A'));
  rx.segment_bytes(5, std::vector<uint8_t>(20, 'B'));
  const auto r = rx.segment_bytes(0, std::vector<uint8_t>(5, 'C'));
  EXPECT_EQ(r.delivered, 25u);
  const auto bytes = rx.readable();
  const std::string got(bytes.begin(), bytes.end());
  EXPECT_EQ(got, "CCCCCBBBBBAAAAAAAAAABBBBB");
}

TEST(OutOfOrderAssembler, SackBlocksPutTheLatestSegmentFirst) {
  Receiver rx(1 << 16, 32, 0xfffffff0);  // blocks straddle the sequence wrap
  rx.segment(0, 10);
  rx.segment(20, 10);
  rx.segment(40, 10);
  rx.segment(60, 10);
  rx.segment(80, 10);
  EXPECT_EQ(rx.sacks(4),
            (std::vector{rx.block(80, 90), rx.block(60, 70), rx.block(40, 50), rx.block(20, 30)}));
  rx.segment(30, 5);  // grows the [20, 30) block: it moves to the front
  EXPECT_EQ(rx.sacks(3), (std::vector{rx.block(20, 35), rx.block(80, 90), rx.block(60, 70)}));
  rx.segment(10, 10);  // fills the first hole: [20, 35) is delivered and gone
  EXPECT_EQ(rx.sacks(4), (std::vector{rx.block(80, 90), rx.block(60, 70), rx.block(40, 50)}));
  EXPECT_EQ(rx.sacks(1), (std::vector{rx.block(80, 90)}));
  EXPECT_EQ(rx.sacks(1)[0].left, Seq(0xfffffff0 + 80));
}

TEST(OutOfOrderAssembler, BoundsRangesByDroppingTheFurthest) {
  Receiver rx(1 << 16, /*max_ranges=*/3);
  rx.segment(100, 10);
  rx.segment(200, 10);
  rx.segment(300, 10);
  auto r = rx.segment(400, 10);  // would be the furthest of four: refused
  EXPECT_EQ(r.stored, 0u);
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(rx.sacks(4), (std::vector{rx.block(300, 310), rx.block(200, 210), rx.block(100, 110)}));
  r = rx.segment(150, 10);  // lies below the furthest, which makes way
  EXPECT_EQ(r.stored, 10u);
  EXPECT_EQ(rx.sacks(4), (std::vector{rx.block(150, 160), rx.block(200, 210), rx.block(100, 110)}));
  r = rx.segment(110, 10);  // merging needs no slot
  EXPECT_EQ(r.stored, 10u);
  EXPECT_EQ(rx.assembler.range_count(), 3u);
  r = rx.segment(0, 100);  // in order while the table is full
  EXPECT_EQ(r.delivered, 120u);
}

TEST(OutOfOrderAssembler, DropsWhatLiesBeyondTheRing) {
  Receiver rx(/*limit=*/1000);
  auto r = rx.segment(900, 200);  // clipped at the window's edge
  EXPECT_EQ(r.stored, 100u);
  EXPECT_FALSE(rx.segment(900, 200).duplicate);  // held up to the edge, dropped beyond
  r = rx.segment(1000, 10);
  EXPECT_EQ(r.stored, 0u);
  EXPECT_FALSE(r.duplicate);
  r = rx.segment(0, 900);
  EXPECT_EQ(r.delivered, 1000u);
  EXPECT_EQ(rx.ring.space(), 0u);
}

// A stream cut into segments delivered in a random order with duplicates and overlaps
// arrives intact, whatever the order, and the held ranges stay within bounds.
TEST(OutOfOrderAssembler, RandomOrderReassemblesTheStream) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SeededRandom random(seed);
    constexpr size_t kLength = 60000;
    Receiver rx(kLength, 8, random.u32());
    std::vector<std::pair<size_t, size_t>> segments;
    for (size_t pos = 0; pos < kLength;) {
      const size_t len = std::min<size_t>(1 + random.below(1400), kLength - pos);
      segments.push_back({pos, len});
      if (random.below(4) == 0) segments.push_back({pos, len});  // duplicate
      if (random.below(8) == 0 && pos > 300) segments.push_back({pos - 300, len + 300});
      pos += len;
    }
    // Shuffle locally (reordering within a window), as a path would.
    for (size_t k = 0; k + 1 < segments.size(); ++k) {
      const size_t other = std::min(segments.size() - 1, k + random.below(12));
      std::swap(segments[k], segments[other]);
    }
    size_t delivered = 0;
    for (auto [pos, len] : segments) {
      delivered += rx.segment(pos, len).delivered;
      ASSERT_LE(rx.assembler.range_count(), 8u);
    }
    // Anything dropped for lack of range slots is sent again, as TCP would.
    for (auto [pos, len] : segments) delivered += rx.segment(pos, len).delivered;
    ASSERT_EQ(delivered, kLength) << "seed " << seed;
    const auto got = rx.readable();
    for (size_t k = 0; k < kLength; ++k) ASSERT_EQ(got[k], Receiver::byte_at(k)) << k;
  }
}

}  // namespace
}  // namespace burrow::net
