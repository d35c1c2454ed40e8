#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "lib/base/clock.hpp"
#include "src/tunnel/workers/busy_gauge.hpp"

namespace burrow::tunnel {

// When the network thread's heaviest connection should move to a TCP loop. A connection
// that opened while the network thread had room stays there (NetworkRoom), which at an
// ordinary rate saves the hops to a loop and back. Flat out, one connection then has the
// network thread do its TCP, its relay and the tunnel's WireGuard work on one core, and
// moves about 0.6 of what it moves on a loop. So once the thread has been all but full for
// a while and one connection carries most of what reaches it, that one moves, as the
// kernel steers a flow to another CPU once its own cannot keep up.
//
// Looks every kLookEvery, on the network thread: its CPU share since the last look at
// least kBusyShare at kBusyLooks looks in a row (a thread at half its core, or busy in
// bursts, keeps its connections), and the heaviest flow brought more than half of its
// segments since the last look, at least kLeast of them. At most one move every kMoveGap,
// so that the thread, lighter after a move, is seen as it is then before another goes.
class HeavyFlowWatch {
 public:
  static constexpr Duration kLookEvery = std::chrono::milliseconds(50);
  static constexpr double kBusyShare = 0.9;
  static constexpr int kBusyLooks = 4;
  static constexpr uint32_t kLeast = 256;  // segments in a look: 5000 a second
  static constexpr Duration kMoveGap = std::chrono::seconds(1);

  explicit HeavyFlowWatch(CpuShare::CpuClock cpu = CpuShare::this_thread_cpu)
      : share_(std::move(cpu)) {}

  // Whether a look is due at `now`.
  bool due(Instant now) const { return share_.since(now) >= kLookEvery; }

  // A look at `now`: of the segments that reached the network thread since the last look,
  // how many the heaviest flow brought. True when that flow moves.
  bool look(Instant now, uint32_t heaviest, uint32_t total) {
    busy_looks_ = share_.read(now) >= kBusyShare ? busy_looks_ + 1 : 0;
    if (busy_looks_ < kBusyLooks || now - moved_at_ < kMoveGap) return false;
    if (heaviest < kLeast || uint64_t(heaviest) * 2 <= total) return false;
    moved_at_ = now;
    busy_looks_ = 0;
    return true;
  }

 private:
  CpuShare share_;      // since the last look
  Instant moved_at_{};  // the clock's start: long before any move
  int busy_looks_ = 0;
};

}  // namespace burrow::tunnel
