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
