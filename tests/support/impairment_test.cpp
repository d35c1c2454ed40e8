#include "tests/support/impairment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/bytes.hpp"

namespace burrow::testing {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant(1h);

Packet numbered(uint32_t id, size_t size = 100) {
  Packet p(size);
  p.push_back(size);
  std::fill_n(p.data(), size, uint8_t(0));
  store_be32(p.data(), id);
  return p;
}
uint32_t id_of(const Packet& p) {
  return load_be32(p.data());
}

struct Out {
  Instant at;
  uint32_t id;
};

// Everything the path gives, stepping the time from release to release.
std::vector<Out> drain(Impairment& path, Instant from = t0) {
  std::vector<Out> out;
  Instant now = from;
  for (int steps = 0; steps < 1'000'000; ++steps) {
    while (auto p = path.pop(now)) out.push_back({now, id_of(*p)});
    Instant next = path.next_release_time();
    if (next == kNever) break;
    now = std::max(now, next);
  }
  return out;
}

std::vector<uint32_t> ids(const std::vector<Out>& out) {
  std::vector<uint32_t> v;
  for (auto& o : out) v.push_back(o.id);
  return v;
}

std::vector<uint32_t> push_all(Impairment& path, uint32_t n, Instant at = t0) {
  std::vector<uint32_t> sent;
  for (uint32_t i = 0; i < n; ++i) {
    path.push(numbered(i), at);
    sent.push_back(i);
  }
  return sent;
}

TEST(Impairment, UnimpairedPathPassesEverythingAtOnceInOrder) {
  Impairment path;
  auto sent = push_all(path, 50);
  std::vector<uint32_t> got;
  while (auto p = path.pop(t0)) got.push_back(id_of(*p));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(path.next_release_time(), kNever);
  EXPECT_EQ(path.stats().released, 50u);
}

struct LossCase {
  double drop, duplicate;
  uint64_t low, high;  // bounds for the expected count, about five standard deviations wide
};

class ImpairmentLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(ImpairmentLoss, DropsAndDuplicatesAboutAsOftenAsConfigured) {
  auto c = GetParam();
  Impairment path({.seed = 7, .drop = c.drop, .duplicate = c.duplicate});
  push_all(path, 10000);
  auto out = ids(drain(path));
  const auto& s = path.stats();
  uint64_t count = c.drop > 0 ? s.dropped : s.duplicated;
  EXPECT_GE(count, c.low);
  EXPECT_LE(count, c.high);
  EXPECT_EQ(out.size(), s.pushed - s.dropped + s.duplicated);
  EXPECT_EQ(s.released, out.size());
  // With no delay a copy comes right behind its original, and order is kept.
  std::set<uint32_t> twice;
  for (size_t i = 1; i < out.size(); ++i) {
    ASSERT_LE(out[i - 1], out[i]);
    if (out[i - 1] == out[i]) twice.insert(out[i]);
  }
  EXPECT_EQ(twice.size(), s.duplicated);
}

INSTANTIATE_TEST_SUITE_P(Table, ImpairmentLoss,
                         ::testing::Values(LossCase{0.2, 0, 1800, 2200}, LossCase{0.01, 0, 50, 150},
                                           LossCase{0, 0.1, 850, 1150},
                                           LossCase{0.3, 0.3, 2700, 3300}),
                         [](const auto& info) {  // in percent: Drop20Duplicate0
                           return "Drop" + std::to_string(std::lround(info.param.drop * 100)) +
                                  "Duplicate" +
                                  std::to_string(std::lround(info.param.duplicate * 100));
                         });

TEST(Impairment, SameSeedSameChoicesAndOtherSettingsLeaveLossesAlone) {
  auto lost = [](ImpairmentConfig config) {
    Impairment path(config);
    push_all(path, 2000);
    std::set<uint32_t> all;
    for (uint32_t i = 0; i < 2000; ++i) all.insert(i);
    for (auto id : ids(drain(path))) all.erase(id);
    return all;
  };
  auto base = lost({.seed = 3, .drop = 0.1});
  EXPECT_EQ(lost({.seed = 3, .drop = 0.1}), base);
  EXPECT_EQ(lost({.seed = 3, .drop = 0.1, .duplicate = 0.5, .reorder = 0.2}), base);
  EXPECT_NE(lost({.seed = 4, .drop = 0.1}), base);
}

TEST(Impairment, HeldPacketComesOutAfterTheConfiguredNumberOfLaterOnes) {
  Impairment path({.seed = 11, .reorder = 0.1, .reorder_after = 3, .reorder_hold = 1s});
  push_all(path, 1000);
  // All due at t0: the held ones that see three later packets come out at t0 too; the few
  // at the end that never do come out when their hold ends.
  std::vector<uint32_t> now, late;
  while (auto p = path.pop(t0)) now.push_back(id_of(*p));
  for (auto& o : drain(path)) {
    EXPECT_EQ(o.at, t0 + 1s);
    late.push_back(o.id);
  }
  EXPECT_EQ(now.size() + late.size(), 1000u);
  EXPECT_LE(late.size(), 3u);
  EXPECT_GE(path.stats().reordered, 70u);
  EXPECT_LE(path.stats().reordered, 130u);

  // A packet overtaken by later ones was held: exactly three that were not held pass it.
  std::set<uint32_t> held;
  for (size_t i = 0; i < now.size(); ++i) {
    int overtaken_by = 0;
    for (size_t j = 0; j < i; ++j) overtaken_by += now[j] > now[i];
    if (overtaken_by == 0) continue;
    held.insert(now[i]);
    int by_unheld = 0;
    for (size_t j = 0; j < i; ++j) by_unheld += now[j] > now[i] && !held.count(now[j]);
    EXPECT_EQ(by_unheld, 3) << "packet " << now[i];
  }
  EXPECT_EQ(held.size() + late.size(), path.stats().reordered);
}

TEST(Impairment, HeldPacketWithNothingBehindItComesOutWhenItsHoldEnds) {
  Impairment path({.reorder = 1, .reorder_hold = 20ms, .delay = 5ms});
  path.push(numbered(1), t0);
  EXPECT_EQ(path.next_release_time(), t0 + 25ms);
  EXPECT_FALSE(path.pop(t0 + 25ms - 1ns));
  auto p = path.pop(t0 + 25ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(id_of(*p), 1u);
}

TEST(Impairment, DelayHoldsEveryPacketExactlyThatLong) {
  Impairment path({.delay = 30ms});
  path.push(numbered(1), t0);
  path.push(numbered(2), t0 + 1ms);
  auto out = drain(path);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at, t0 + 30ms);
  EXPECT_EQ(out[1].at, t0 + 31ms);
  EXPECT_FALSE(Impairment({.delay = 30ms}).pop(t0));
}

TEST(Impairment, JitterSpreadsReleasesWithinItsRange) {
  Impairment path({.seed = 5, .delay = 10ms, .jitter = 5ms});
  push_all(path, 200);
  auto out = drain(path);
  ASSERT_EQ(out.size(), 200u);
  std::set<Instant> times;
  bool reordered = false;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_GE(out[i].at, t0 + 10ms);
    EXPECT_LE(out[i].at, t0 + 15ms);
    times.insert(out[i].at);
    if (i > 0 && out[i].id < out[i - 1].id) reordered = true;
  }
  EXPECT_GT(times.size(), 150u);
  EXPECT_TRUE(reordered);
}

TEST(Impairment, BottleneckSpacesPacketsAndDropsWhatItsQueueCannotHold) {
  // 1000 bytes per second, room for 3000 bytes: six 500-byte packets fit, four do not.
  Impairment path({.rate = 1000, .queue_limit = 3000});
  for (uint32_t i = 0; i < 10; ++i) path.push(numbered(i, 500), t0);
  EXPECT_EQ(path.stats().queue_dropped, 4u);
  auto out = drain(path);
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].id, i);
    EXPECT_EQ(out[i].at, t0 + 500ms * (i + 1));
  }
  // Once the queue has drained the path is idle again: no backlog carries over.
  path.push(numbered(20, 500), t0 + 10s);
  EXPECT_EQ(path.next_release_time(), t0 + 10s + 500ms);
}

}  // namespace
}  // namespace burrow::testing
