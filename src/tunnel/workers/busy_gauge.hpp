#pragma once

#include <time.h>

#include <chrono>
#include <functional>

#include "lib/base/clock.hpp"

namespace burrow::tunnel {

// The share of wall time a thread spent on a CPU between one reading and the next.
class CpuShare {
 public:
  // The thread's CPU time so far; a test may stand in its own.
  using CpuClock = std::function<Duration()>;

  explicit CpuShare(CpuClock cpu) : cpu_(std::move(cpu)) {}

  // Wall time since the last reading.
  Duration since(Instant now) const { return now - read_at_; }
  // The share since the last reading, on the thread measured; the next one counts from
  // `now`.
  double read(Instant now) {
    const Duration cpu = cpu_();
    const Duration wall = now - read_at_;
    const double share =
        wall > Duration{} ? double((cpu - cpu_at_read_).count()) / double(wall.count()) : 0;
    read_at_ = now;
    cpu_at_read_ = cpu;
    return share;
  }

  static Duration this_thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

 private:
  CpuClock cpu_;
  Instant read_at_{};
  Duration cpu_at_read_{};
};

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

  using CpuClock = CpuShare::CpuClock;
  static constexpr auto this_thread_cpu = CpuShare::this_thread_cpu;

  explicit BusyGauge(CpuClock cpu = this_thread_cpu) : share_(std::move(cpu)) {}

  // On the thread measured, with the time of its current batch: looks again once a window
  // has passed.
  void update(Instant now) {
    if (share_.since(now) < kWindow) return;
    busy_ = share_.read(now) > (busy_ ? kStaysBusyAbove : kBecomesBusyAt);
  }
  bool busy() const { return busy_; }

 private:
  CpuShare share_;
  bool busy_ = false;
};

}  // namespace burrow::tunnel
