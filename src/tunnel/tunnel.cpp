#include "src/tunnel/tunnel.hpp"

#include "src/tunnel/run_on_loop.hpp"

namespace burrow::tunnel {

Result<std::unique_ptr<Tunnel>> Tunnel::create(const IpAddress& local, const IpAddress& dns,
                                               int mtu) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  auto stack = net::Stack::create(local, dns, mtu, t->random_);
  if (!stack) return std::unexpected(stack.error());
  t->stack_ = std::move(*stack);
  net::Stack& s = *t->stack_;
  t->tcp_ = std::make_unique<net::TcpLayer>(
      s.ip_sender(), t->random_, [&s](const IpAddress& a) { return s.owns(a); },
      // Socket calls run at the runner's time; those made after it went, at the stack's.
      [t = t.get()] { return t->runner_ ? t->runner_->now_for_call() : t->stack_->now(); });
  s.attach_tcp(t->tcp_.get());
  t->runner_ = std::make_unique<StackRunner>(t->io_, s);
  t->thread_ = std::thread([io = &t->io_] { io->run(); });
  return t;
}

Tunnel::~Tunnel() {
  close();
  run_on_loop(io_, [this] {
    runner_.reset();
    stack_->attach_tcp(nullptr);
    tcp_.reset();
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

void Tunnel::create_device(wg::DeviceLog& log) {
  run_on_loop(io_, [&] {
    wireguard_ = std::make_unique<WireGuardRunner>(io_, *runner_, log, random_);
    // Every packet the stack gets comes out of the device, its tag over every byte
    // checked: checking TCP's and UDP's checksums again was a twentieth of the network
    // thread's time in a bulk upload.
    stack_->set_link_authenticated(true);
    wireguard_->report_drops("packets for another address than this side's tunnel address",
                             stack_->drops(), net::Drop::not_our_address);
    // After a server restart, say, TCP has backed off while nothing got through; the new
    // session lets what waits go at once.
    wireguard_->on_new_session([&s = *stack_](Instant now) { s.on_path_restored(now); });
  });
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
