#include "lib/netstack/ip/reassembly.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

struct Frag {
  uint32_t offset;
  uint32_t size;
  bool more;
};

class ReassemblyTest : public ::testing::Test {
 protected:
  std::optional<Reassembled> add(const Frag& f, uint32_t id = 1) {
    return r_.add({ip("10.0.0.2"), ip("10.0.0.1"), id, 17}, f.offset, f.more, 17,
                  Bytes(data_).subspan(f.offset, f.size), now_, drops_);
  }
  // Feeds the fragments in order; returns how many added completed a datagram.
  int feed(std::initializer_list<Frag> frags, uint32_t id = 1) {
    int done = 0;
    for (const Frag& f : frags) {
      if (auto whole = add(f, id)) {
        ++done;
        last_ = Buffer(whole->payload.bytes().begin(), whole->payload.bytes().end());
        EXPECT_EQ(whole->protocol, 17);
      }
    }
    return done;
  }

  ReassemblyLimits limits_{};
  FragmentReassembler r_{limits_};
  Buffer data_ = testing::pattern(4000);
  Buffer last_;
  DropCounters drops_;
  Instant now_ = Instant{} + std::chrono::hours(1);
};

TEST_F(ReassemblyTest, CompletesInAnyOrder) {
  const std::vector<std::vector<Frag>> orders = {
      {{0, 1480, true}, {1480, 1480, true}, {2960, 1040, false}},
      {{2960, 1040, false}, {1480, 1480, true}, {0, 1480, true}},
      {{1480, 1480, true}, {2960, 1040, false}, {0, 1480, true}},
  };
  for (const auto& order : orders) {
    int done = 0;
    for (const Frag& f : order) done += feed({f});
    EXPECT_EQ(done, 1);
    EXPECT_EQ(last_, data_);
    EXPECT_EQ(r_.pending(), 0u);
    EXPECT_EQ(r_.memory(), 0u);
  }
  EXPECT_EQ(drops_.total(), 0u);
}

TEST_F(ReassemblyTest, OverlapDropsTheDatagram) {
  // The second fragment rewrites bytes 1472..1479 of the first.
  EXPECT_EQ(feed({{0, 1480, true}, {1472, 1488, true}, {2960, 1040, false}}), 0);
  EXPECT_EQ(drops_[Drop::fragment_overlap], 1u);
  // What is left after the drop never completes on its own.
  EXPECT_EQ(r_.pending(), 1u);
  const Frag overlapping_tails[][2] = {
      {{0, 1480, true}, {8, 8, true}},        // inside an earlier one
      {{1480, 1480, true}, {0, 2008, true}},  // across the start of a later one
      {{1480, 1480, true}, {0, 8, false}},    // a last fragment ending before held bytes
  };
  for (const auto& pair : overlapping_tails) {
    r_ = FragmentReassembler(limits_);
    feed({pair[0], pair[1]}, 7);
    EXPECT_EQ(r_.pending(), 0u);
  }
  EXPECT_EQ(drops_[Drop::fragment_overlap], 4u);
}

TEST_F(ReassemblyTest, ExactDuplicateIsDroppedAlone) {
  EXPECT_EQ(feed({{0, 1480, true}, {0, 1480, true}, {1480, 2520, false}}), 1);
  EXPECT_EQ(drops_[Drop::fragment_duplicate], 1u);
  EXPECT_EQ(last_, data_);
}

TEST_F(ReassemblyTest, BadFragmentsAreRefused) {
  feed({{0, 1479, true}});  // a non-last fragment must be a multiple of 8
  feed({{0, 0, true}});
  EXPECT_EQ(drops_[Drop::fragment_bad_length], 2u);
  Buffer big(65535);
  EXPECT_FALSE(r_.add({ip("10.0.0.2"), ip("10.0.0.1"), 3, 17}, 65000, false, 17,
                      Bytes(big).first(600), now_, drops_));
  EXPECT_EQ(drops_[Drop::fragment_too_large], 1u);
  EXPECT_EQ(r_.pending(), 0u);
}

TEST_F(ReassemblyTest, IncompleteDatagramsExpire) {
  feed({{0, 1480, true}}, 1);
  now_ += std::chrono::seconds(10);
  feed({{0, 1480, true}}, 2);
  EXPECT_EQ(r_.next_deadline(), now_ - std::chrono::seconds(10) + limits_.timeout);
  r_.expire(now_ + std::chrono::seconds(20) - std::chrono::nanoseconds(1), drops_);
  EXPECT_EQ(r_.pending(), 2u);
  r_.expire(now_ + std::chrono::seconds(20), drops_);
  EXPECT_EQ(r_.pending(), 1u);
  r_.expire(now_ + std::chrono::seconds(30), drops_);
  EXPECT_EQ(r_.pending(), 0u);
  EXPECT_EQ(r_.memory(), 0u);
  EXPECT_EQ(r_.next_deadline(), kNever);
  EXPECT_EQ(drops_[Drop::reassembly_timeout], 2u);
}

TEST_F(ReassemblyTest, MemoryCapEvictsTheOldest) {
  limits_.memory = 5000;
  r_ = FragmentReassembler(limits_);
  feed({{0, 1480, true}}, 1);
  feed({{0, 1480, true}}, 2);
  feed({{0, 1480, true}}, 3);
  EXPECT_EQ(r_.pending(), 3u);
  feed({{0, 1480, true}}, 4);  // 4 x (1480 + overhead) > 5000: datagram 1 goes
  EXPECT_EQ(r_.pending(), 3u);
  EXPECT_EQ(drops_[Drop::reassembly_memory], 1u);
  EXPECT_LE(r_.memory(), limits_.memory);
  // Datagram 1 lost its first fragment, so its tail cannot complete it; 4 still can.
  EXPECT_EQ(feed({{1480, 8, false}}, 4), 1);
  EXPECT_EQ(last_, Buffer(data_.begin(), data_.begin() + 1488));
  EXPECT_EQ(feed({{1480, 8, false}}, 1), 0);
}

TEST_F(ReassemblyTest, ADatagramLargerThanTheCapIsDropped) {
  limits_.memory = 2000;
  r_ = FragmentReassembler(limits_);
  EXPECT_EQ(feed({{0, 1480, true}, {1480, 1480, true}, {2960, 1040, false}}), 0);
  EXPECT_GE(drops_[Drop::reassembly_memory], 1u);
  EXPECT_LE(r_.memory(), limits_.memory);
}

TEST_F(ReassemblyTest, FragmentCountIsBounded) {
  limits_.max_fragments = 4;
  r_ = FragmentReassembler(limits_);
  for (uint32_t i = 0; i < 5; ++i) feed({{i * 16, 8, true}});
  EXPECT_EQ(drops_[Drop::fragment_too_many], 1u);
  EXPECT_EQ(r_.pending(), 0u);
}

}  // namespace
}  // namespace burrow::net
