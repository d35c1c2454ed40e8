#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/packet_device.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/loop/stack_loop.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/tcp_loops/tcp_flow.hpp"

namespace burrow::tunnel {

// The tunnel's stack as the WireGuard device sees it once TCP runs on loops of its own.
// put_inbound() sends a whole TCP segment straight to the loop of its connection and all
// else to the network thread's stack, which hands TCP what it reassembled and the ICMP
// errors about TCP segments on to the connection's loop as well. take_outbound() gives
// what any of the stacks sent. On the network thread.
class TcpLoops final : public PacketDevice {
 public:
  // Starts `count` loops beside the network thread's stack run by `main`, whose TCP they
  // take over. On the network thread, or before its loop runs.
  static Result<std::unique_ptr<TcpLoops>> create(StackRunner& main, size_t count);
  // Stops the loops; on the network thread.
  ~TcpLoops() override;
  TcpLoops(const TcpLoops&) = delete;
  TcpLoops& operator=(const TcpLoops&) = delete;

  size_t size() const { return loops_.size(); }
  StackLoop& loop(size_t i) { return *loops_[i]; }

  // PacketDevice.
  int mtu() const override { return main_.mtu(); }
  void put_inbound(Packet packet, Instant now) override;
  std::optional<Packet> take_outbound() override;
  void on_outbound(std::function<void()> callback) override;
  // Held or let go on every loop: the main stack's TCP is the router, which passes it on.
  void hold_outbound(bool held) override { main_.hold_outbound(held); }

 private:
  class Router;
  TcpLoops(StackRunner& main, size_t count);
  // On a loop's thread: a turn's packets its stack sends.
  void put_from_loop(std::vector<Packet>& batch);
  void hand_over_inbound();

  // The loop for a segment of `flow`, noted in the table for the next batch.
  size_t route(const TcpFlow& flow, bool opens) { return flows_.route(flow, opens, next_batch_); }
  void sweep();

  StackRunner& main_;
  std::vector<std::unique_ptr<StackLoop>> loops_;
  std::unique_ptr<Router> router_;
  FlowTable flows_;

  // Inbound, per loop, gathered over a turn of the network thread and handed over whole,
  // as batch number next_batch_.
  std::vector<std::vector<Packet>> inbound_;
  Instant inbound_time_{};
  bool hand_over_posted_ = false;
  uint64_t next_batch_ = 1;
  // Every few seconds the loops are asked which of their idle flows they still know.
  asio::steady_timer sweep_timer_;
  uint64_t swept_upto_ = 0;  // the batch number at the last sweep

  // Outbound from the loops, handed over under the lock and then taken one by one.
  std::mutex mutex_;
  std::vector<Packet> from_loops_;  // under mutex_
  bool wake_posted_ = false;        // under mutex_
  std::vector<Packet> taken_;
  size_t next_taken_ = 0;
  std::function<void()> on_outbound_;
  HandlerGuard exists_;
  const HandlerGuard::Ticket alive_ = exists_.ticket();  // for handlers the loops post
};

}  // namespace burrow::tunnel
