#pragma once

#include <chrono>

namespace burrow {

// The protocol libraries never read a clock: callers hand them the current time as an
// Instant of the monotonic clock, so tests can drive them with any time they like.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A deadline that never comes.
inline constexpr Instant kNever = Instant::max();

// The one time of a thread's protocol state: whoever drives that state advances it once
// per batch of packets or timer, and every layer reads it from here instead of keeping
// its own. It never goes backwards, so what layers stamp at different moments stays in
// order (a TSval or a send time that went back would make a peer or RACK misjudge).
class Timekeeper {
 public:
  Instant now() const { return now_; }
  // Moves the time on to `t`, unless it is already later; returns the time kept.
  Instant advance(Instant t) {
    if (t > now_) now_ = t;
    return now_;
  }

 private:
  Instant now_{};
};

// The calendar time, for the few protocol fields that must carry it (WireGuard's
// handshake timestamps, the time of the last handshake). Injected like Instant.
using WallTime = std::chrono::system_clock::time_point;
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() = 0;
};
class SystemWallClock final : public WallClock {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
};

}  // namespace burrow
