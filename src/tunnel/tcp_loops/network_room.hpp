#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "lib/base/clock.hpp"
#include "src/tunnel/workers/busy_gauge.hpp"

namespace burrow::tunnel {

// Whether the network thread's own stack takes a new TCP connection, which then never
// crosses to a loop. On a loop every turn's segments wake the loop and its answers wake
// the network thread again: at an ordinary rate those hand-overs cost a third to a half
// more CPU than the work itself, and a third more on every round trip. So a connection stays
// on the network thread while that thread has room, as the kernel keeps a flow on the CPU
// it arrived on until one CPU cannot keep up.
//
// Room means the thread is not busy (its gauge), and that it has taken fewer than kAtOnce
// connections within the last kBurst: the connections of a burst are mostly used at once
// too (parallel streams, say), and those the loops carry side by side, where on one thread
// they would share one CPU. One that the network thread took and that proves heavy moves
// to a loop later (HeavyFlowWatch); the move pauses its relay, so it is for the few
// connections that carry most of the bytes, not for every one.
class NetworkRoom {
 public:
  static constexpr size_t kAtOnce = 2;  // a control connection and its data, say
  static constexpr Duration kBurst = std::chrono::milliseconds(100);

  NetworkRoom() = default;  // no gauge: no room, every connection goes to a loop
  explicit NetworkRoom(const BusyGauge& gauge) : gauge_(&gauge) {}

  // Whether the network thread takes a connection opened at `now`; it counts if so.
  bool take(Instant now) {
    if (!gauge_ || gauge_->busy()) return false;
    Instant& oldest = taken_[next_];  // the kAtOnce-th take before this one
    if (now - oldest < kBurst) return false;
    oldest = now;
    next_ = (next_ + 1) % kAtOnce;
    return true;
  }

 private:
  const BusyGauge* gauge_ = nullptr;
  std::array<Instant, kAtOnce> taken_{};  // the clock's start: long before any opening
  size_t next_ = 0;
};

}  // namespace burrow::tunnel
