#pragma once

#include <asio.hpp>
#include <functional>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/netstack/stack.hpp"
#include "src/tunnel/loop/deadline_timer.hpp"
#include "src/tunnel/loop/handler_guard.hpp"

namespace burrow::tunnel {

// loop/: the event loop's tools and the stack's place on it. A thread with its io_context
// (StackLoop), the runner that feeds a stack packets and time and settles it once a turn,
// the timer both libraries' deadlines share, the guard that keeps late handlers from an
// object that went, and the call that runs something on a loop and waits for it.
//
// Runs the pure stack on the network thread's io_context: feeds it packets and the time,
// keeps a timer on its next deadline, and hands its outbound packets on. Every method runs on the
// network thread (the thread that runs the io_context).
//
// It drives itself: a packet in, a timer, or the stack telling it that an outbound packet
// was queued or a deadline moved marks it dirty, and one posted settle per turn of the
// loop then drains the outbound queue and re-arms the timer. Socket wrappers call the stack's
// sockets and nothing else.
//
// Time enters the stack here and nowhere else: with each packet (read once per batch by
// whoever hands it in), at each timer, and at the first socket call of a turn.
//
// It is also the packet device the WireGuard device uses: the same as the stack's, with
// the timer kept up to date.
class StackRunner final : public PacketDevice {
 public:
  StackRunner(asio::io_context& io, net::Stack& stack);
  ~StackRunner() override;
  StackRunner(const StackRunner&) = delete;
  StackRunner& operator=(const StackRunner&) = delete;

  asio::io_context& context() { return io_; }
  net::Stack& stack() { return stack_; }

  // Hands the stack's outbound packets to `sink` once per turn of the loop, all in one
  // batch, which the sink takes out (for a device that wants to be pushed to). Without a
  // sink packets wait for take_outbound().
  using Sink = std::function<void(std::vector<Packet>& batch)>;
  void set_outbound_sink(Sink sink);

  // The time for a socket call, which the stack's layers then read: the time this turn
  // of the loop already took (from a packet or a timer), or else the clock's, once.
  Instant now_for_call();

  // PacketDevice, for the WireGuard device: put_inbound() is one packet from the tunnel.
  int mtu() const override { return stack_.mtu(); }
  void put_inbound(Packet packet, Instant now) override;
  std::optional<Packet> take_outbound() override { return stack_.take_outbound(); }
  void on_outbound(std::function<void()> callback) override;
  void hold_outbound(bool held) override { stack_.hold_output(held, now_for_call()); }

 private:
  void on_stack_outbound();
  // Queues one settle for this turn of the loop, unless one is queued already.
  void mark_dirty();
  // Runs what fell due, drains outbound packets to the sink and puts the timer on the
  // stack's next deadline.
  void settle();

  asio::io_context& io_;
  net::Stack& stack_;
  DeadlineTimer timer_;
  bool settle_queued_ = false;
  bool time_taken_ = false;  // this turn advanced the stack's time; a settle is queued
  Sink sink_;
  std::vector<Packet> outbound_;  // the turn's batch for the sink
  std::function<void()> on_outbound_;
  // The posted settle checks it, so none runs after the runner has gone.
  HandlerGuard runner_exists_;
};

}  // namespace burrow::tunnel
