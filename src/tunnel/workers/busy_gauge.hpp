#pragma once

#include <time.h>

#include <chrono>
#include <functional>

#include "lib/base/clock.hpp"

namespace burrow::tunnel {

// Whether the network thread has lately been busy enough for its helpers to pay: the
// share of wall time it spent on a CPU, over windows of a few milliseconds. Helpers are
// woken only while it is, as the kernel spreads a queue's packets over CPUs only once one
// CPU cannot keep up with them: at an ordinary rate handing a batch to another thread
// and waking it costs more than sealing or opening it in place.
//
// Once spread, the thread does less itself, so it stays busy on a lower share than it
// took to become so; without that the two would take turns every window.
class BusyGauge {
 public:
  static constexpr Duration kWindow = std::chrono::milliseconds(4);
  static constexpr double kBecomesBusyAt = 0.8;
  static constexpr double kStaysBusyAbove = 0.5;

  // The thread's CPU time so far; a test may stand in its own.
  using CpuClock = std::function<Duration()>;

  explicit BusyGauge(CpuClock cpu = this_thread_cpu) : cpu_(std::move(cpu)) {}

  // On the thread measured, with the time of its current batch: looks again once a window
  // has passed.
  void update(Instant now) {
    if (now - window_start_ < kWindow) return;
    const Duration cpu = cpu_();
    const double share =
        double((cpu - cpu_at_start_).count()) / double((now - window_start_).count());
    busy_ = share > (busy_ ? kStaysBusyAbove : kBecomesBusyAt);
    window_start_ = now;
    cpu_at_start_ = cpu;
  }
  bool busy() const { return busy_; }

  static Duration this_thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

 private:
  CpuClock cpu_;
  Instant window_start_{};
  Duration cpu_at_start_{};
  bool busy_ = false;
};

}  // namespace burrow::tunnel
