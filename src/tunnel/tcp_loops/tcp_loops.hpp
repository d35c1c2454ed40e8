#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/base/counters.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/loop/stack_loop.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/sockets/connection_mover.hpp"
#include "src/tunnel/tcp_loops/heavy_flow.hpp"
#include "src/tunnel/tcp_loops/tcp_flow.hpp"
#include "src/tunnel/workers/busy_gauge.hpp"

namespace burrow::tunnel {

// tcp_loops/: TCP on loops of its own, where there are CPUs for them: which loop each
// connection lives on (the flow table), and the device that routes packets to the loops
// and gathers what they send.
//
// TCP on loops of its own: the tunnel's stack as the WireGuard device sees it then. A
// connection lives on a loop, or on the network thread's own TCP while that has room
// (NetworkRoom, once given a gauge). put_inbound() sends a whole TCP segment straight to
// the loop of its connection and all else to the network thread's stack, which hands TCP
// what it reassembled and the ICMP errors about TCP segments on to the connection's TCP as
// well. take_outbound() gives what any of the stacks sent. On the network thread.
//
// A connection on the network thread that proves heavy moves to a loop (HeavyFlowWatch),
// through the ConnectionMover its stream was offered to.
//
// Both ways across are bounded. What the loops send waits for the network thread; past
// kHoldLoopsAt packets every loop holds back what can wait (as the device's own hold
// does), until the network thread has taken them down to kReleaseLoopsAt, so a starved
// network thread does not let every sender's window pile up here. What is handed to the
// loops waits for them; past kBehindAt packets the device is told to stop receiving,
// until the loops are down to kCaughtUpAt, so a peer that ignores the advertised window
// waits in the kernel's socket buffer and not in ours.
class TcpLoops final : public PacketDevice, public ConnectionMover {
 public:
  static constexpr size_t kHoldLoopsAt = 2048, kReleaseLoopsAt = 512;
  static constexpr size_t kBehindAt = 2048, kCaughtUpAt = 512;

  // Starts `count` loops beside the network thread's stack run by `main`, whose TCP,
  // `main_tcp`, they share the connections with; as many as can be, if a thread cannot
  // start (an error only when none can). On the network thread, or before its loop runs.
  static Result<std::unique_ptr<TcpLoops>> create(StackRunner& main, net::TcpLayer& main_tcp,
                                                  size_t count);
  // Stops the loops; on the network thread.
  ~TcpLoops() override;
  TcpLoops(const TcpLoops&) = delete;
  TcpLoops& operator=(const TcpLoops&) = delete;

  size_t size() const { return loops_.size(); }
  StackLoop& loop(size_t i) { return *loops_[i]; }
  // From now on, new connections stay on the network thread's TCP while `gauge` says that
  // thread is not busy (NetworkRoom), and move to a loop once heavy. The gauge must outlive
  // every packet put in after.
  void keep_connections_while_idle(const BusyGauge& gauge) {
    flows_->give_network_room(NetworkRoom(gauge));
  }

  // Asks `flow`'s connection to move, if its stream was offered: what a look does for the
  // heaviest flow of a busy network thread. Whether it was asked. On the network thread.
  bool ask_to_move(const TcpFlow& flow);

  // ConnectionMover.
  void offer(const net::FourTuple& tuple, std::function<void()> wanted) override;
  bool move(const net::FourTuple& tuple, Then then) override;

  // PacketDevice.
  int mtu() const override { return main_.mtu(); }
  void put_inbound(Packet packet, Instant now) override;
  std::optional<Packet> take_outbound() override;
  void on_outbound(std::function<void()> callback) override;
  // Held or let go on every loop: the main stack's TCP is the router, which passes it on.
  void hold_outbound(bool held) override { main_.hold_outbound(held); }
  void on_inbound_backlog(std::function<void(bool)> callback) override {
    on_inbound_backlog_ = std::move(callback);
  }

  // Packets the loops have sent that the network thread has not taken, and packets handed
  // to the loops that they have not taken in; on any thread, for tests and diagnostics.
  size_t outbound_queued() const { return outbound_queued_.load(std::memory_order_relaxed); }
  size_t inbound_queued() const { return inbound_queued_.load(std::memory_order_relaxed); }
  // Drops of `reason` by the loops' stacks, as each last published them after a batch.
  uint64_t drops(net::Drop reason) const { return drops_->sum(reason); }
  // Whether the loops hold back for the network thread.
  bool loops_held() const { return loops_held_.load(std::memory_order_relaxed); }

 private:
  class Router;
  // Why a loop's stack holds back, on that loop's thread.
  struct Holds {
    bool by_device = false;  // the WireGuard device is behind
    bool applied = false;
  };
  TcpLoops(StackRunner& main, net::TcpLayer& main_tcp);
  // On loop `i`'s thread: a turn's packets its stack sends.
  void put_from_loop(size_t i, std::vector<Packet>& batch);
  // On loop `i`'s thread: tells its stack whether to hold back, as the reasons now say.
  void apply_holds(size_t i);
  void hand_over_inbound();
  // On a loop's thread, once it has taken in `count` packets handed to it.
  void taken_in(size_t count);
  void look_at_inbound_backlog();

  // The place for `segment`: a loop, or network_place(); noted in the table for the next
  // batch.
  size_t route(const WholeSegment& segment, Instant now) {
    return flows_->route(segment, next_batch_, now);
  }
  size_t network_place() const { return flows_->network_place(); }
  void sweep();
  // Asks the heaviest flow of a busy network thread to move, as the watch says.
  void look_for_heavy_flow(Instant now);

  StackRunner& main_;
  net::TcpLayer& main_tcp_;
  std::vector<std::unique_ptr<StackLoop>> loops_;
  std::vector<Holds> holds_;  // one per loop, each its loop's
  std::unique_ptr<Router> router_;
  std::optional<FlowTable> flows_;                // once the loops are known
  std::optional<CounterSlots<net::Drop>> drops_;  // a slot per loop

  // Inbound, per loop, gathered over a turn of the network thread and handed over whole,
  // as batch number next_batch_.
  std::vector<std::vector<Packet>> inbound_;
  Instant inbound_time_{};
  HeavyFlowWatch heavy_;
  // The network thread's connections that may move, and how to ask each.
  std::unordered_map<TcpFlow, std::function<void()>, TcpFlowHash> movable_;

  // While a whole segment routed to the network thread's TCP goes through the main stack,
  // which gives the Router nothing else meanwhile: the Router need not look it up again.
  bool routed_to_network_ = false;
  bool hand_over_posted_ = false;
  uint64_t next_batch_ = 1;
  // Every few seconds the loops are asked which of their idle flows they still know.
  asio::steady_timer sweep_timer_;
  uint64_t swept_upto_ = 0;  // the batch number at the last sweep

  // Outbound from the loops, handed over under the lock and then taken one by one.
  std::mutex mutex_;
  std::vector<Packet> from_loops_;  // under mutex_
  size_t queued_ = 0;               // under mutex_: in from_loops_ and taken_
  bool wake_posted_ = false;        // under mutex_
  std::vector<Packet> taken_;
  size_t next_taken_ = 0;
  std::atomic<size_t> outbound_queued_ = 0;
  std::atomic<bool> loops_held_ = false;  // by the outbound backlog
  std::atomic<size_t> inbound_queued_ = 0;
  bool inbound_behind_ = false;  // the network thread's
  std::function<void()> on_outbound_;
  std::function<void(bool)> on_inbound_backlog_;
  HandlerGuard exists_;
  const HandlerGuard::Ticket alive_ = exists_.ticket();  // for handlers the loops post
};

}  // namespace burrow::tunnel
