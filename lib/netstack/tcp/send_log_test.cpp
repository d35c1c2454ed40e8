#include "lib/netstack/tcp/send_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace burrow::net {
namespace {

using std::chrono::milliseconds;

const Instant t0{std::chrono::seconds(100)};

// Five segments of 100 bytes from 1000, sent 1 ms apart.
SendLog five() {
  SendLog log;
  for (uint32_t i = 0; i < 5; ++i) {
    log.on_send(Seq(1000 + 100 * i), Seq(1100 + 100 * i), t0 + milliseconds(i));
  }
  return log;
}

std::vector<uint32_t> ends(const std::vector<SendLog::Record>& rs) {
  std::vector<uint32_t> v;
  for (const auto& r : rs) v.push_back(r.end.value);
  return v;
}

TEST(SendLog, ReportsEachSegmentDeliveredOnceBySackOrCumulativeAck) {
  SendLog log = five();
  std::vector<SendLog::Record> got;
  auto collect = [&](const SendLog::Record& r) { got.push_back(r); };
  log.sacked(Seq(1200), Seq(1400), collect);  // segments 3 and 4
  EXPECT_EQ(ends(got), (std::vector<uint32_t>{1300, 1400}));
  got.clear();
  log.sacked(Seq(1200), Seq(1500), collect);  // the block grows by segment 5 only
  EXPECT_EQ(ends(got), (std::vector<uint32_t>{1500}));
  got.clear();
  log.sacked(Seq(1150), Seq(1250), collect);  // covers no whole segment
  EXPECT_TRUE(got.empty());
  log.trim(Seq(1500), collect);  // the cumulative ACK reports the two never SACKed
  EXPECT_EQ(ends(got), (std::vector<uint32_t>{1100, 1200}));
  EXPECT_EQ(log.size(), 0u);
}

TEST(SendLog, RetransmissionKeepsTheFirstSendTimeAndFindsBySequence) {
  SendLog log = five();
  log.on_retransmit(Seq(1100), Seq(1200), t0 + milliseconds(50));
  const SendLog::Record& r = log[log.find(Seq(1150))];
  EXPECT_EQ(r.end, Seq(1200));
  EXPECT_TRUE(r.retransmitted);
  EXPECT_EQ(r.first_sent, t0 + milliseconds(1));
  EXPECT_EQ(r.last_sent, t0 + milliseconds(50));
  EXPECT_FALSE(log[log.find(Seq(1200))].retransmitted);
  EXPECT_EQ(log.find(Seq(1000)), 0u);
  EXPECT_EQ(log.find(Seq(1500)), 5u);  // past the end
}

// The start of the round trip that a cumulative ACK measures: the oldest segment it
// newly covers that no SACK reported, unless a retransmission is among them.
TEST(SendLog, TimesACumulativeAckFromItsOldestNewSegmentUnlessOneWasResent) {
  struct Case {
    const char* name;
    uint32_t ack;
    std::vector<std::pair<uint32_t, uint32_t>> sacked;  // blocks before the ACK
    std::optional<uint32_t> resent;                     // a segment sent again
    std::optional<int> start_ms;                        // after t0, or nothing
  };
  const Case cases[] = {
      {"one segment", 1100, {}, {}, 0},
      {"three at once: the oldest", 1300, {}, {}, 0},
      {"the first was SACKed before", 1300, {{1000, 1100}}, {}, 1},
      {"all it covers were SACKed before", 1200, {{1000, 1200}}, {}, {}},
      {"part of a segment", 1050, {}, {}, {}},
      {"a retransmission among them", 1300, {}, 1100, {}},
      {"a retransmission above it", 1200, {}, 1300, 0},
  };
  for (const Case& k : cases) {
    SendLog log = five();
    for (auto [left, right] : k.sacked) log.sacked(Seq(left), Seq(right), [](auto&) {});
    if (k.resent) log.on_retransmit(Seq(*k.resent), Seq(*k.resent + 100), t0 + milliseconds(50));
    std::optional<Instant> want;
    if (k.start_ms) want = t0 + milliseconds(*k.start_ms);
    EXPECT_EQ(log.rtt_start(Seq(k.ack)), want) << k.name;
  }
}

}  // namespace
}  // namespace burrow::net
