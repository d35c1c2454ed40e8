#include "src/tunnel/loop/stack_runner.hpp"

namespace burrow::tunnel {

StackRunner::StackRunner(asio::io_context& io, net::Stack& stack)
    : io_(io), stack_(stack), timer_(io, [this](Instant now) {
        stack_.on_timer(now);
        settle();
      }) {
  stack_.advance_time(Clock::now());
  stack_.on_outbound([this] { on_stack_outbound(); });
  stack_.on_deadline_moved([this] { mark_dirty(); });
}

StackRunner::~StackRunner() {
  stack_.on_outbound(nullptr);
  stack_.on_deadline_moved(nullptr);
  timer_.stop();
}

void StackRunner::set_outbound_sink(Sink sink) {
  sink_ = std::move(sink);
  mark_dirty();
}

void StackRunner::on_outbound(std::function<void()> callback) {
  on_outbound_ = std::move(callback);
}

Instant StackRunner::now_for_call() {
  if (!time_taken_) {
    stack_.advance_time(Clock::now());
    time_taken_ = true;
    mark_dirty();
  }
  return stack_.now();
}

void StackRunner::put_inbound(Packet packet, Instant now) {
  // Queued before the input can post its reader's drain, so the settle that ends the
  // batch runs first and the drain finds the batch's ACKs too.
  mark_dirty();
  stack_.put_inbound(packet.bytes(), now);
  time_taken_ = true;
}

// The stack calls this when its outbound queue stops being empty.
void StackRunner::on_stack_outbound() {
  if (sink_) {
    mark_dirty();  // drained after the operation that queued the packet: a burst goes at once
  } else if (on_outbound_) {
    on_outbound_();
  }
}

void StackRunner::mark_dirty() {
  if (settle_queued_) return;
  settle_queued_ = true;
  asio::post(io_, runner_exists_.guard([this] {
    settle_queued_ = false;
    settle();
  }));
}

void StackRunner::settle() {
  time_taken_ = false;  // the turn is over
  // What fell due during the turn runs now rather than on a timer wake-up of its own:
  // the ACK that TCP holds until a batch of packets is all in, say.
  if (stack_.next_deadline() <= stack_.now()) stack_.on_timer(stack_.now());
  if (sink_) {
    while (auto p = stack_.take_outbound()) outbound_.push_back(std::move(*p));
    if (!outbound_.empty()) sink_(outbound_);
    outbound_.clear();
  }
  timer_.arm(stack_.next_deadline());
}

}  // namespace burrow::tunnel
