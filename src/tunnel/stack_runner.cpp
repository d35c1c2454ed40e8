#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

StackRunner::StackRunner(asio::io_context& io, net::Stack& stack)
    : io_(io), stack_(stack), timer_(io) {
  stack_.set_now(Clock::now());
  // The stack calls this when its output queue stops being empty.
  stack_.on_readable([this] {
    if (sink_) {
      // Drained after the operation that queued the packet, so that a burst goes at once.
      asio::post(io_, [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) settle();
      });
    } else if (on_readable_) {
      on_readable_();
    }
  });
}

StackRunner::~StackRunner() {
  stack_.on_readable(nullptr);
}

void StackRunner::set_output(std::function<void(Packet)> sink) {
  sink_ = std::move(sink);
  settle();
}

void StackRunner::on_readable(std::function<void()> callback) {
  on_readable_ = std::move(callback);
}

void StackRunner::input(Packet packet) {
  stack_.input(packet.bytes(), Clock::now());
  settle();
}

void StackRunner::settle() {
  if (sink_) {
    while (auto p = stack_.read()) sink_(std::move(*p));
  }
  arm_timer();
}

void StackRunner::arm_timer() {
  // Deadlines move on every segment; re-arming costs a cancel and a new wait each time.
  // A wait that is already due no later than the new deadline stays: when it fires early,
  // the stack finds nothing due, and the timer moves on to the deadline then in force.
  const Instant next = stack_.next_deadline();
  if (next >= armed_) return;
  armed_ = next;
  timer_.expires_at(next);  // cancels the wait for the later deadline
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // replaced by an earlier deadline, or the runner is going away
    armed_ = kNever;
    stack_.on_timer(Clock::now());
    settle();
  });
}

}  // namespace burrow::tunnel
