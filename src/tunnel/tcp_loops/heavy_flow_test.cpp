#include "src/tunnel/tcp_loops/heavy_flow.hpp"

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

using std::chrono::milliseconds;

// Looks one after another, every kLookEvery: a flow moves only once the network thread
// has been busy for kBusyLooks looks in a row, while it brings most of that thread's
// segments and enough of them, and then not again within kMoveGap.
TEST(HeavyFlowWatch, MovesTheHeaviestFlowOnlyOfAThreadBusyForAWhile) {
  static_assert(HeavyFlowWatch::kBusyLooks == 4 && HeavyFlowWatch::kLeast == 256);
  static_assert(HeavyFlowWatch::kMoveGap == std::chrono::seconds(1));
  struct Look {
    int at_ms;
    bool busy;
    uint32_t heaviest, total;
    bool moves;
  };
  const Look looks[] = {
      {50, true, 1000, 1000, false},   {100, true, 1000, 1000, false},
      {150, false, 1000, 1000, false},  // not busy: the count starts again
      {200, true, 1000, 1000, false},  {250, true, 1000, 1000, false},
      {300, true, 1000, 1000, false},  {350, true, 1000, 1000, true},  // busy 4 looks
      {400, true, 1000, 1000, false},  {1200, true, 1000, 1000, false},
      {1250, true, 1000, 1000, false}, {1300, true, 1000, 1000, false},  // too soon
      {1350, true, 1000, 1000, true},  // a second after the last, busy all along
      {1400, true, 1000, 2000, false}, {1450, true, 1000, 2000, false},
      {1500, true, 1000, 2000, false}, {2400, true, 1000, 2000, false},  // only half
      {2450, true, 255, 300, false},                                     // too few
      {2500, true, 1001, 2000, true},
  };
  HeavyFlowWatch watch;
  const Instant start = Clock::now();
  EXPECT_TRUE(watch.due(start));
  for (const Look& l : looks) {
    const Instant now = start + milliseconds(l.at_ms);
    EXPECT_TRUE(watch.due(now)) << "at " << l.at_ms << " ms";
    EXPECT_EQ(watch.look(now, l.busy, l.heaviest, l.total), l.moves) << "at " << l.at_ms << " ms";
    EXPECT_FALSE(watch.due(now + HeavyFlowWatch::kLookEvery - milliseconds(1)));
  }
}

}  // namespace
}  // namespace burrow::tunnel
