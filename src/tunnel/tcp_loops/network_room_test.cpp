#include "src/tunnel/tcp_loops/network_room.hpp"

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

using std::chrono::milliseconds;

// Openings one after another: the network thread takes them while it is not busy, but
// no more than kAtOnce within kBurst of each other.
TEST(NetworkRoom, TakesConnectionsWhileNotBusyAndNotTooManyAtOnce) {
  static_assert(NetworkRoom::kAtOnce == 2 && NetworkRoom::kBurst == milliseconds(100));
  Duration cpu{};
  BusyGauge gauge([&] { return cpu; });
  NetworkRoom room(gauge);
  const Instant start = Clock::now();
  gauge.update(start);
  struct Opening {
    int at_ms;
    bool busy;  // the gauge's verdict on the window before
    bool taken;
  };
  const Opening openings[] = {
      {0, false, true},   {1, false, true},   {2, false, false},  // a burst of three
      {99, false, false}, {100, false, true},                     // 100 ms after the first
      {150, true, false}, {300, true, false},                     // busy: none at all
      {400, false, true}, {401, false, true}, {402, false, false},
  };
  Instant gauged = start;
  for (const Opening& o : openings) {
    const Instant now = start + milliseconds(o.at_ms);
    if (now - gauged >= BusyGauge::kWindow) {  // a window of the share this step wants
      cpu += o.busy ? now - gauged : Duration{};
      gauge.update(now);
      gauged = now;
    }
    ASSERT_EQ(gauge.busy(), o.busy) << "at " << o.at_ms << " ms";
    EXPECT_EQ(room.take(now), o.taken) << "at " << o.at_ms << " ms";
  }
}

TEST(NetworkRoom, WithoutAGaugeThereIsNone) {
  NetworkRoom room;
  EXPECT_FALSE(room.take(Clock::now()));
}

}  // namespace
}  // namespace burrow::tunnel
