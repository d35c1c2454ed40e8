#pragma once

#include <algorithm>
#include <chrono>

#include "lib/base/clock.hpp"

namespace burrow::testing {

// A monotonic time that moves only when the test moves it, for code that takes the current
// time as an Instant. It starts an hour past the clock's epoch, so nothing mistakes it for
// an unset time.
class FakeClock {
 public:
  explicit FakeClock(Instant start = Instant(std::chrono::hours(1))) : now_(start) {}

  Instant now() const { return now_; }
  void advance(Duration d) { now_ += std::max(d, Duration::zero()); }
  // Moves to `t`, or stays where it is if `t` has passed; time never runs back.
  void advance_to(Instant t) { now_ = std::max(now_, t); }

 private:
  Instant now_;
};

}  // namespace burrow::testing
