#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace burrow::wg::crypto {

// A TAI64N label: 8 bytes of seconds since 1970 plus 2^62 + 10, then 4 bytes of
// nanoseconds, both big endian, so later times compare greater byte by byte.
using Tai64n = std::array<uint8_t, 12>;

// The label of a wall-clock time. The nanoseconds are rounded down to a multiple of
// 2^24 ns (about 17 ms) so that handshakes do not reveal the clock precisely.
Tai64n tai64n(std::chrono::system_clock::time_point t);

}  // namespace burrow::wg::crypto
