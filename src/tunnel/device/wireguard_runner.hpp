#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/base/random.hpp"
#include "lib/wireguard/device.hpp"
#include "lib/wireguard/device_log.hpp"
#include "src/tunnel/device/drop_report.hpp"
#include "src/tunnel/host/udp_transport.hpp"
#include "src/tunnel/loop/deadline_timer.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/workers/open_path.hpp"
#include "src/tunnel/workers/seal_path.hpp"

namespace burrow::tunnel {

// device/: the WireGuard device at work on the network thread: the runner between the host
// transport, the device and the stack's packets, and the report of drops a user can act on.
//
// Runs the WireGuard device on the network thread: puts into it the datagrams of the host
// UDP transport (inbound) and the packets the stack sends (outbound), hands what it gives
// to the transport and to the stack, and wakes it at its next deadline. apply(), up() and close()
// may be called from any thread; they run on the network thread, whose io_context must be running
// (or the call must come from it).
class WireGuardRunner {
 public:
  struct Options {
    UdpTransport::Options transport;
    // Threads that seal and send large batches, and that open them, beside this one; with
    // none, everything is done on the network thread.
    unsigned wire_workers = 1;
    unsigned open_workers = 1;
    // Packets out on the wire workers at which the stack is told to hold back what can
    // wait, and down to which they must fall before it may go on. Unheld, four streams
    // down once kept some 9 400 packets (13 MB) queued here, and TCP's round trip was
    // 12 ms (one stream's, 0.4 ms): the senders' windows filled this queue rather than
    // the path. 1024 full packets are about a millisecond of what the workers send.
    size_t hold_stack_at = 1024;
    size_t release_stack_at = 256;
    // The network thread's CPU time, by which it judges whether it is busy enough to hand
    // large batches to the workers; a test may make it always so.
    BusyGauge::CpuClock cpu_clock = BusyGauge::this_thread_cpu;
  };
  WireGuardRunner(asio::io_context& io, PacketDevice& packets, wg::DeviceLog& log, Random& random,
                  Options options);
  WireGuardRunner(asio::io_context& io, PacketDevice& packets, wg::DeviceLog& log, Random& random)
      : WireGuardRunner(io, packets, log, random, Options{}) {}
  ~WireGuardRunner();
  WireGuardRunner(const WireGuardRunner&) = delete;
  WireGuardRunner& operator=(const WireGuardRunner&) = delete;

  // Applies a configuration "set" text, line by line, up to its first bad line.
  Status apply(std::string_view config_text);
  // Opens the host UDP transport, then brings the device up. A transport that cannot be
  // opened fails this with its error text, and the device stays down.
  Status up();
  // Stops for good: the sockets close, the timer stops, the stack is let go and the device
  // with its peer and keys is destroyed, which wipes the keys.
  void close();

  // The transport's port, 0 while it is closed.
  uint16_t port();
  // The device's state in the configuration protocol's "get" form, keys other than
  // public ones hidden: for diagnostics and tests.
  std::string get_text();
  // Whether the network thread has lately been busy, as the crypto paths see it; on the
  // network thread.
  const BusyGauge& busy_gauge() const { return busy_; }
  // Why the device dropped packets, counted; all zero once closed.
  wg::DropCounters drops();
  // Called on the network thread, with the time, when a handshake completes: a new
  // session after the peer had gone silent means the path works again.
  void on_new_session(std::function<void(Instant)> callback) {
    on_new_session_ = std::move(callback);
  }
  // Also reports drops of `reason` in `counters` (the stack's), as the device's own are.
  // On the network thread.
  template <class Reason>
  void report_drops(std::string what, const Counters<Reason>& counters, Reason reason) {
    drop_report_.watch(std::move(what), counters, reason);
  }
  // The same for a count that `count` reads on the network thread.
  void report_drops(std::string what, std::function<uint64_t()> count) {
    drop_report_.watch(std::move(what), std::move(count));
  }

 private:
  // Why receiving is paused; it goes on once no reason is left.
  enum PauseReason : unsigned { kOpenWorkersBehind = 1, kStackBehind = 2 };

  Status up_on_loop();
  void close_on_loop();
  void on_datagrams(std::span<Received> batch, const std::shared_ptr<const void>& buffer);
  void on_opened(std::vector<wg::Inbound>& batch, bool from_worker);
  void on_stack_outbound();
  void drain_stack();
  void pump(Instant now);
  void send_outgoing();
  void pause_receiving(PauseReason reason, bool paused);
  SealPath::Options seal_options(const Options& options);
  SealPath::Io seal_io();

  asio::io_context& io_;
  PacketDevice& packets_;
  wg::DeviceLog& log_;
  std::optional<wg::Device> device_;
  UdpTransport transport_;
  std::vector<wg::Outbound> outgoing_;
  std::vector<wg::Inbound> unopened_;
  unsigned paused_by_ = 0;  // PauseReason bits
  DeadlineTimer timer_;
  DropReport drop_report_;
  bool drain_posted_ = false;
  std::function<void(Instant)> on_new_session_;
  uint64_t sessions_seen_ = 0;
  // Revoked on close(), so that handlers queued before it do nothing.
  HandlerGuard device_open_;
  BusyGauge busy_;  // the network thread's, updated once per batch
  // The paths' workers use the transport and the device's keys, so they go first.
  OpenPath open_path_;
  SealPath seal_path_;
};

}  // namespace burrow::tunnel
