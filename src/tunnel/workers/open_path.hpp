#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "lib/wireguard/device.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/workers/batch_workers.hpp"
#include "src/tunnel/workers/busy_gauge.hpp"

namespace burrow::tunnel {

// The way in for data messages: each turn's batch is opened on the network thread unless
// it is large and that thread is busy (or an earlier batch is still out on the open
// workers), and then handed to them, which open batches side by side and give them back to
// the network thread in the order they were handed over. Either way the device sees every
// message in the order it came.
//
// A batch handed over holds the buffer it was received into until it is opened. So that
// such buffers do not pile up when the workers fall behind, at two batches out per worker
// the receiving is paused: the backlog then waits in the kernel's socket buffer, bounded,
// rather than here (unbounded, four streams up once held 26 buffers, 13 MiB).
class OpenPath {
 public:
  // As for sealing: below this a batch costs less here than a wake-up of another thread.
  static constexpr size_t kInlineBatchBytes = 16 * 1024;

  struct Io {
    // On the network thread, in the order the batches came: opened messages for the device,
    // from within open() or, when they were handed over, on a turn of their own.
    std::function<void(std::vector<wg::Inbound>&, bool from_worker)> deliver;
    // On the network thread: receiving is to stop (true) or may go on (false).
    std::function<void(bool)> pause_receiving;
  };

  // `busy` is the network thread's gauge, which its owner keeps up to date.
  OpenPath(asio::io_context& io, unsigned workers, Io in, const BusyGauge& busy);
  ~OpenPath();
  OpenPath(const OpenPath&) = delete;
  OpenPath& operator=(const OpenPath&) = delete;

  // On the network thread: opens `batch` here, delivering it at once, or hands it over with
  // `buffer`, which holds its bytes. Leaves it empty.
  void open(std::vector<wg::Inbound>& batch, const std::shared_ptr<const void>& buffer);
  // On the network thread, for good: waits for the workers, and what they opened and did
  // not deliver yet is dropped.
  void stop();
  // Batches handed over and not delivered yet.
  size_t out() const { return out_; }
  // Batches the pool dropped: past its hard cap, or a step that threw.
  uint64_t lost() const;
  // Workers running: fewer than asked where a thread could not start.
  unsigned workers() const { return workers_.started(); }

 private:
  void on_opened(std::vector<wg::Inbound>& batch);

  asio::io_context& io_;
  Io in_;
  const BusyGauge& busy_;
  size_t out_ = 0;  // the network thread's
  // Taken once here, so that the workers never touch the guard itself.
  HandlerGuard exists_;
  const HandlerGuard::Ticket alive_ = exists_.ticket();
  BatchWorkers<wg::Inbound> workers_;  // its threads go before what they use
  const size_t most_out_;              // batches out at most; 0 without workers
};

}  // namespace burrow::tunnel
