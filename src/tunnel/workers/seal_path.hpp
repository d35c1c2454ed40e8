#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "lib/base/counters.hpp"
#include "lib/base/datagram.hpp"
#include "lib/wireguard/device.hpp"
#include "src/tunnel/host/udp_transport.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/workers/batch_workers.hpp"
#include "src/tunnel/workers/busy_gauge.hpp"

namespace burrow::tunnel {

// The way out for what the WireGuard device sends: each turn's batch is sealed and sent on
// the network thread unless it is large and that thread is busy (or something of an
// earlier batch is still out on the wire workers), and then handed to them, which seal side
// by side and send each ordering lane's packets in order (one lane per TCP connection). So
// no packet overtakes one of its lane, whichever way each batch went.
//
// Two bounds on what is out on the workers are kept here, both read on the network thread:
//   - the hold: past `hold_stack_at` packets out, the stack is told to hold back what can
//     wait, until they are down to `release_stack_at`, so that a sender's window fills the
//     path and not a queue in this process;
//   - the counter spread: lanes interleave on the wire, and the peer drops a message that
//     comes more than its replay window (8128 counters in the common implementations)
//     behind the newest it has seen. room() is how many more packets may be given counters
//     now: never more than kMostSpread between the oldest not sent and the newest. The
//     caller gives the device no more than that, whatever kind of packet and whatever the
//     marks.
class SealPath {
 public:
  static constexpr size_t kMostSpread = 4096;
  // Batches of fewer bytes are sealed on the network thread while the workers are idle,
  // however busy it is: a reply or a run of acknowledgements costs less there than waking
  // another thread.
  static constexpr size_t kInlineBatchBytes = 16 * 1024;

  struct Options {
    unsigned workers = 0;
    size_t hold_stack_at = 1024;
    size_t release_stack_at = 256;
    unsigned lanes = 1;
    // The ordering lane of a packet, below `lanes`; all in lane 0 when empty.
    std::function<unsigned(const wg::Outbound&)> lane_of;
  };
  // Where sealed datagrams go and whom a change concerns.
  struct Io {
    // On the network thread: sends in order, queuing what the socket cannot take yet.
    std::function<void(std::vector<Datagram>&)> send_here;
    // Whether send_here() has datagrams queued.
    std::function<bool()> backlogged;
    // On a wire worker, several at once, each with a sender of its own: sends, waiting for
    // room; what still cannot go is dropped and counted in the sender's counters.
    std::function<void(std::vector<Datagram>&, UdpTransport::Sender&)> send_from_worker;
    // On the network thread: the stack is to hold back (true) or may go on (false).
    std::function<void(bool)> hold_stack;
    // On the network thread: room() was 0 and is not any more.
    std::function<void()> on_room;
  };

  // `busy` is the network thread's gauge, which its owner keeps up to date.
  SealPath(asio::io_context& io, Options options, Io out, const BusyGauge& busy);
  // Waits for the workers to send what they have.
  ~SealPath();
  SealPath(const SealPath&) = delete;
  SealPath& operator=(const SealPath&) = delete;

  // On the network thread: seals and sends `batch`, or hands it over; leaves it empty.
  void send(std::vector<wg::Outbound>& batch);
  // On the network thread: how many more packets may be given counters before those out
  // are sent.
  size_t room();
  // Returns once everything handed to the workers has been sent.
  void drain() { workers_.drain(); }
  // On the network thread: packets handed to the workers and not through yet.
  size_t out();
  // What the workers' sends counted, summed over them.
  uint64_t counted(UdpEvent event) const { return sent_.sum(event); }
  // Batches the pool dropped: past its hard cap, or a step that threw.
  uint64_t lost() const;
  // Workers running: fewer than asked where a thread could not start.
  unsigned workers() const { return workers_.started(); }

 private:
  // A batch handed over: the number of its first packet, and how many it has.
  struct Batch {
    uint64_t first;
    size_t packets;
  };
  struct Worker {
    UdpTransport::Sender sender;
    std::vector<Datagram> sealed;
  };
  void send_on_worker(std::vector<wg::Outbound>& lane, unsigned worker);
  // On the network thread: lets go of the batches the workers are through with.
  void forget_finished();
  // On a worker, as the pool's count of finished batches grows.
  void on_finished();
  // On the network thread, when a worker said batches finished while it waited for that.
  void look_again();
  // Asks the worker that finishes the next batch for a wake-up.
  void want_wake();
  void seal_here(std::vector<wg::Outbound>& batch);

  asio::io_context& io_;
  const Options options_;
  Io io_out_;
  const BusyGauge& busy_;
  std::vector<Worker> worker_state_;  // each worker's own
  CounterSlots<UdpEvent> sent_;
  // The network thread's: numbers given so far, the batches out (oldest first, the oldest
  // being batch number `forgotten_` of the pool), and the packets in them.
  uint64_t numbered_ = 0;
  std::deque<Batch> batches_out_;
  uint64_t forgotten_ = 0;
  size_t out_ = 0;
  bool stack_held_ = false;
  bool waiting_for_room_ = false;
  std::vector<Datagram> here_sealed_;
  // Set by the network thread while it waits for batches to finish (the stack held, or no
  // room): the worker that finishes one then tells it.
  std::atomic<bool> wake_wanted_ = false;
  // Taken once here, so that the workers never touch the guard itself.
  HandlerGuard exists_;
  const HandlerGuard::Ticket alive_ = exists_.ticket();
  BatchWorkers<wg::Outbound> workers_;  // last: its threads go first
};

}  // namespace burrow::tunnel
