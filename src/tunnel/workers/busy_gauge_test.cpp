#include "src/tunnel/workers/busy_gauge.hpp"

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

using std::chrono::milliseconds;

// Windows of a thread on a CPU for a share of each: it becomes busy only at a high share,
// stays so down to a lower one, and a look within a window changes nothing.
TEST(BusyGauge, BecomesBusyHighAndStaysSoDownToALowerShare) {
  Duration cpu{};
  BusyGauge gauge([&] { return cpu; });
  Instant now = Clock::now();
  gauge.update(now);  // the first window starts
  struct Step {
    double share;
    bool busy;
  };
  const Step steps[] = {{0.3, false}, {0.7, false}, {0.9, true},  {0.6, true},
                        {0.7, true},  {0.4, false}, {0.7, false}, {1.0, true}};
  for (const Step& step : steps) {
    const Duration window = BusyGauge::kWindow;
    cpu += std::chrono::duration_cast<Duration>(window * step.share);
    gauge.update(now + window / 2);  // within the window: not judged yet
    now += window;
    gauge.update(now);
    EXPECT_EQ(gauge.busy(), step.busy) << "share " << step.share;
  }
}

TEST(BusyGauge, ReadsThisThreadsCpuTime) {
  const Duration before = BusyGauge::this_thread_cpu();
  volatile uint64_t sum = 0;
  for (uint64_t i = 0; i < 20'000'000; ++i) sum = sum + i;
  EXPECT_GT(BusyGauge::this_thread_cpu(), before);
}

}  // namespace
}  // namespace burrow::tunnel
