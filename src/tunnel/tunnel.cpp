#include "src/tunnel/tunnel.hpp"

#include "src/tunnel/loop/run_on_loop.hpp"

namespace burrow::tunnel {
namespace {

// TCP loops beside the network thread, where there are cores for them. The network
// thread keeps the WireGuard device and the host UDP transport, which in a bulk transfer
// cost it about as much as a loop's stack and relays do. Through a fast peer, two loops
// moved one stream up 15-50 % faster and four streams up 33-59 % faster, downloads about
// as fast as before. Four streams up then filled both loops (0.96 core each, much of it
// the kernel's send to the target); with a loop for each stream they moved about an
// eighth more (medians of nine runs: 10 860 against 9 670 Mbit/s), at a tenth more CPU,
// while one stream and downloads stayed where they were.
//
// The cores counted here, and for the WireGuard runner's workers, are those the machine
// has online, not those a cpuset or taskset leaves this process. Narrowed to four CPUs of
// a 15-core machine (the peer and the target free to use the others), the counts made
// for 15 moved 28-43 % more up than those made for four, and about as much down (medians
// of three); on two CPUs neither was ahead. So a narrowed process keeps its machine's
// counts.
size_t tcp_loop_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? 4 : cores >= 4 ? 2 : 0;
}

}  // namespace

Result<std::unique_ptr<Tunnel>> Tunnel::create(const IpAddress& local, const IpAddress& dns,
                                               int mtu) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  auto network = StackLoop::create(local, dns, mtu, "burrow");
  if (!network) return std::unexpected(network.error());
  t->network_ = std::move(*network);
  if (const size_t loops = tcp_loop_count(); loops > 0) {
    auto tcp_loops =
        run_on_loop(t->context(), [&] { return TcpLoops::create(t->runner(), loops); });
    if (!tcp_loops) return std::unexpected(tcp_loops.error());
    t->tcp_loops_ = std::move(*tcp_loops);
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
    wireguard_ = std::make_unique<WireGuardRunner>(context(), packets, log, random_);
    // Every packet the stacks get comes out of the device, its tag over every byte
    // checked: checking TCP's and UDP's checksums again was a twentieth of the network
    // thread's time in a bulk upload.
    stack.set_link_authenticated(true);
    for (size_t i = 0; tcp_loops_ && i < tcp_loops_->size(); ++i) {
      StackLoop& loop = tcp_loops_->loop(i);
      run_on_loop(loop.context(), [&loop] { loop.stack().set_link_authenticated(true); });
    }
    wireguard_->report_drops("packets for another address than this side's tunnel address",
                             stack.drops(), net::Drop::not_our_address);
    // After a server restart, say, TCP has backed off while nothing got through; the new
    // session lets what waits go at once.
    wireguard_->on_new_session([&stack](Instant now) { stack.on_path_restored(now); });
  });
}

std::vector<StackLoop*> Tunnel::tcp_homes() {
  if (!tcp_loops_) return {network_.get()};
  std::vector<StackLoop*> homes;
  for (size_t i = 0; i < tcp_loops_->size(); ++i) homes.push_back(&tcp_loops_->loop(i));
  return homes;
}

Status Tunnel::configure(std::string_view text) {
  if (!wireguard_) return fail("no WireGuard device");
  return wireguard_->apply(text);
}

Status Tunnel::up() {
  if (!wireguard_) return fail("no WireGuard device");
  return wireguard_->up();
}

void Tunnel::close() {
  if (wireguard_) wireguard_->close();
}

}  // namespace burrow::tunnel
