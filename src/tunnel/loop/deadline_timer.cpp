#include "src/tunnel/loop/deadline_timer.hpp"

namespace burrow::tunnel {

DeadlineTimer::DeadlineTimer(asio::io_context& io, std::function<void(Instant now)> on_due)
    : timer_(io), on_due_(std::move(on_due)) {}

void DeadlineTimer::arm(Instant deadline) {
  if (deadline >= armed_) return;
  armed_ = deadline;
  timer_.expires_at(deadline);  // cancels the wait for the later deadline
  timer_.async_wait(timer_exists_.guard([this](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier deadline, or stopped
    armed_ = kNever;
    on_due_(Clock::now());
  }));
}

void DeadlineTimer::stop() {
  timer_exists_.revoke();
  timer_.cancel();
}

}  // namespace burrow::tunnel
