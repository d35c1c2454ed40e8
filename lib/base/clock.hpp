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

}  // namespace burrow
