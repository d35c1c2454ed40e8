#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/netstack/stack.hpp"

namespace burrow::tunnel {

// Runs the pure stack on the network thread's io_context: feeds it packets and the time,
// keeps one steady_timer on its next deadline, and after every operation hands its output
// on. Every method runs on the network thread (the thread that runs the io_context).
//
// It is also the packet device the WireGuard device uses: the same as the stack's, but
// with the clock read on every packet and the timer kept up to date.
//
// Socket wrappers (StackUdpSocket, StackEchoSocket, and TCP's beside them) call settle()
// after each operation on their socket, since any of them may queue packets or move a
// deadline.
class StackRunner final : public PacketDevice {
 public:
  StackRunner(asio::io_context& io, net::Stack& stack);
  ~StackRunner() override;

  asio::io_context& context() { return io_; }
  net::Stack& stack() { return stack_; }

  // Sends every packet the stack emits to `sink` as soon as it is queued (a TUN link in
  // tests, or a device that wants to be pushed to). Without a sink packets wait for read().
  void set_output(std::function<void(Packet)> sink);

  // One packet from the tunnel.
  void input(Packet packet);
  // Drains output to the sink and puts the timer on the stack's next deadline.
  void settle();

  // PacketDevice, for the WireGuard device.
  int mtu() const override { return stack_.mtu(); }
  void write(Packet packet) override { input(std::move(packet)); }
  std::optional<Packet> read() override { return stack_.read(); }
  void on_readable(std::function<void()> callback) override;

 private:
  void arm_timer();

  asio::io_context& io_;
  net::Stack& stack_;
  asio::steady_timer timer_;
  Instant armed_ = kNever;
  std::function<void(Packet)> sink_;
  std::function<void()> on_readable_;
  // Work posted to the io_context checks it, so none runs after the runner has gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace burrow::tunnel
