#include "src/tunnel/tcp_loops/heavy_flow.hpp"

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

using std::chrono::milliseconds;

// Looks one after another, every kLookEvery: a flow moves only once the network thread
// has been all but full for kBusyLooks looks in a row, while it brings most of that
// thread's segments and enough of them, and then not again within kMoveGap.
TEST(HeavyFlowWatch, MovesTheHeaviestFlowOnlyOfAThreadFullForAWhile) {
  static_assert(HeavyFlowWatch::kBusyLooks == 4 && HeavyFlowWatch::kLeast == 256);
  static_assert(HeavyFlowWatch::kBusyShare == 0.9);
  static_assert(HeavyFlowWatch::kMoveGap == std::chrono::seconds(1));
  struct Look {
    int at_ms;
    double share;  // of the network thread's CPU since the look before
    uint32_t heaviest, total;
    bool moves;
  };
  const Look looks[] = {
      {50, 1.0, 1000, 1000, false},   {100, 1.0, 1000, 1000, false},
      {150, 0.8, 1000, 1000, false},  // not full: the count starts again
      {200, 1.0, 1000, 1000, false},  {250, 0.95, 1000, 1000, false},
      {300, 1.0, 1000, 1000, false},  {350, 0.92, 1000, 1000, true},  // full for 4 looks
      {400, 1.0, 1000, 1000, false},  {1200, 1.0, 1000, 1000, false},
      {1250, 1.0, 1000, 1000, false}, {1300, 1.0, 1000, 1000, false},  // too soon
      {1350, 1.0, 1000, 1000, true},  // a second after the last, full all along
      {1400, 1.0, 1000, 2000, false}, {1450, 1.0, 1000, 2000, false},
      {1500, 1.0, 1000, 2000, false}, {2400, 1.0, 1000, 2000, false},  // only half
      {2450, 1.0, 255, 300, false},                                    // too few
      {2500, 1.0, 1001, 2000, true},
  };
  Duration cpu{};
  HeavyFlowWatch watch([&] { return cpu; });
  const Instant start = Clock::now();
  EXPECT_TRUE(watch.due(start));
  watch.look(start, 0, 0);
  Instant last = start;
  for (const Look& l : looks) {
    const Instant now = start + milliseconds(l.at_ms);
    cpu += std::chrono::duration_cast<Duration>((now - last) * l.share);
    last = now;
    EXPECT_TRUE(watch.due(now)) << "at " << l.at_ms << " ms";
    EXPECT_EQ(watch.look(now, l.heaviest, l.total), l.moves) << "at " << l.at_ms << " ms";
    EXPECT_FALSE(watch.due(now + HeavyFlowWatch::kLookEvery - milliseconds(1)));
  }
}

}  // namespace
}  // namespace burrow::tunnel
