#pragma once

#include <asio.hpp>
#include <functional>

#include "lib/base/clock.hpp"
#include "src/tunnel/loop/handler_guard.hpp"

namespace burrow::tunnel {

// The timer of a pure protocol engine (the stack, the WireGuard device): kept on the
// engine's next deadline, it calls `on_due` with the time it read when that deadline
// comes. Runs on the loop's thread.
//
// Deadlines move on every packet, and re-arming costs a cancel and a new wait. So a wait
// already due no later than a new deadline stays: when it fires early, the engine finds
// nothing due, and its runner arms the deadline then in force.
class DeadlineTimer {
 public:
  DeadlineTimer(asio::io_context& io, std::function<void(Instant now)> on_due);
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Waits for `deadline`; kNever asks for no wait (one already armed may still fire).
  void arm(Instant deadline);
  // Stops for good: nothing armed before fires.
  void stop();

 private:
  asio::steady_timer timer_;
  Instant armed_ = kNever;
  std::function<void(Instant)> on_due_;
  // A wait that completed just before the timer went away is still queued.
  HandlerGuard timer_exists_;
};

}  // namespace burrow::tunnel
