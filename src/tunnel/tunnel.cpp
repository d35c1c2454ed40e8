#include "src/tunnel/tunnel.hpp"

#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/workers/thread_plan.hpp"

namespace burrow::tunnel {

Result<std::unique_ptr<Tunnel>> Tunnel::create(const IpAddress& local, const IpAddress& dns,
                                               int mtu) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  auto network = StackLoop::create(local, dns, mtu, "burrow");
  if (!network) return std::unexpected(network.error());
  t->network_ = std::move(*network);
  if (const size_t loops = thread_plan().tcp_loops; loops > 0) {
    auto tcp_loops = run_on_loop(
        t->context(), [&] { return TcpLoops::create(t->runner(), t->network_->tcp(), loops); });
    if (tcp_loops) {
      t->tcp_loops_ = std::move(*tcp_loops);
    } else {  // TCP stays on the network thread, as on one CPU
      log_threads_missing("TCP loop", 0, unsigned(loops));
    }
  }
  return t;
}

Tunnel::~Tunnel() {
  close();
  // The device's runner takes its packets from the loops, so it goes first.
  run_on_loop(context(), [this] {
    wireguard_.reset();
    tcp_loops_.reset();
  });
}

void Tunnel::create_device(wg::DeviceLog& log) {
  run_on_loop(context(), [&] {
    net::Stack& stack = network_->stack();
    PacketDevice& packets =
        tcp_loops_ ? static_cast<PacketDevice&>(*tcp_loops_) : network_->runner();
    wireguard_ = std::make_unique<WireGuardRunner>(context(), packets, log, random_,
                                                   WireGuardRunner::Options{
                                                       .transport = {},
                                                       .wire_workers = thread_plan().wire_workers,
                                                       .open_workers = thread_plan().open_workers,
                                                   });
    // Every packet the stacks get comes out of the device, its tag over every byte
    // checked: checking TCP's and UDP's checksums again was a twentieth of the network
    // thread's time in a bulk upload.
    stack.set_link_authenticated(true);
    // The runner goes before the loops (~Tunnel), and nothing is put in between.
    if (tcp_loops_) tcp_loops_->keep_connections_while_idle(wireguard_->busy_gauge());
    for (size_t i = 0; tcp_loops_ && i < tcp_loops_->size(); ++i) {
      StackLoop& loop = tcp_loops_->loop(i);
      run_on_loop(loop.context(), [&loop] { loop.stack().set_link_authenticated(true); });
    }
    // Each TCP loop's stack counts its own, and publishes them after each batch.
    wireguard_->report_drops("packets for another address than this side's tunnel address", [&] {
      const net::Drop reason = net::Drop::not_our_address;
      return stack.drops()[reason] + (tcp_loops_ ? tcp_loops_->drops(reason) : 0);
    });
    // After a server restart, say, TCP has backed off while nothing got through; the new
    // session lets what waits go at once.
    wireguard_->on_new_session([&stack](Instant now) { stack.on_path_restored(now); });
  });
}

std::vector<StackLoop*> Tunnel::tcp_homes() {
  std::vector<StackLoop*> homes{network_.get()};
  if (!tcp_loops_) return homes;
  for (size_t i = 0; i < tcp_loops_->size(); ++i) homes.push_back(&tcp_loops_->loop(i));
  return homes;
}

ConnectionMover* Tunnel::connection_mover() {
  return tcp_loops_.get();
}

Status Tunnel::configure(std::string_view text) {
  if (!wireguard_) return fail("no WireGuard device");
  return wireguard_->apply(text);
}

Status Tunnel::up() {
  if (!wireguard_) return fail("no WireGuard device");
  return wireguard_->up();
}

size_t Tunnel::reset_connections() {
  size_t reset = 0;
  for (StackLoop* home : tcp_homes()) {
    reset += run_on_loop(home->context(), [home] { return home->tcp().abort_all(); });
  }
  return reset;
}

void Tunnel::close() {
  if (wireguard_) wireguard_->close();
}

}  // namespace burrow::tunnel
