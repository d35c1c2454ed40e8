// The coroutine wrappers over the stack's TCP, on an io_context, against the Linux kernel
// at the far end of a TUN link:
//
//   kernel (netns) 192.168.4.1/24  <-TUN->  StackRunner + Stack 192.168.4.28 + TcpLayer
//                                           (or TcpLoops: a stack and TcpLayer per loop)
//
// A relay-shaped service (read up to 32 KiB, write it all) echoes what the kernel sends.

#include "src/tunnel/sockets/tunnel_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lib/netstack/tcp/tcp_layer.hpp"
#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/tcp_loops/tcp_loops.hpp"
#include "tests/support/tun_link.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;

// Sends `size` seeded bytes on each of `count` connections while reading the echo, and
// checks it; one connection is read slowly, so that our side must hold back.
constexpr const char* kClient = R"(import socket, sys, random, threading, time
host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
failures = []
def one(i):
    try:
        data = random.Random(i).randbytes(size)
        s = socket.create_connection((host, port), timeout=60)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        got = bytearray()
        def reader():
            if i == 0: time.sleep(1)  # a slow reader at the far end
            while True:
                b = s.recv(1 << 16)
                if not b: break
                got.extend(b)
        t = threading.Thread(target=reader); t.start()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        t.join()
        if bytes(got) != data: failures.append((i, len(got)))
    except Exception as e:
        failures.append((i, repr(e)))
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("failures", failures[:5], len(failures))
sys.exit(1 if failures else 0)
)";

asio::awaitable<void> echo(TunnelStream stream) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) break;
    if (!co_await stream.write(Bytes(buf).first(*n))) break;
  }
  stream.close();
}

asio::awaitable<void> serve(TunnelListener& listener, int count, std::atomic<int>& served) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    ++served;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
  }
}

// The stack alone on the loop, or with its TCP on loops of its own beside the network
// thread's, which has room for the first connections of the burst (the same echo through
// each, and the kernel's ping answered by the network thread's stack beside them).
class TunnelStreamOverLoops : public ::testing::TestWithParam<size_t> {};

TEST_P(TunnelStreamOverLoops, RelayShapedEchoAgainstLinux) {
  if (auto why = burrow::testing::tun_unavailable_reason()) {
    GTEST_SKIP() << "needs root and /dev/net/tun: " << *why;
  }
  auto link = burrow::testing::TunLink::create();
  ASSERT_TRUE(link) << link.error().text;
  SeededRandom random(5);
  auto stack = *net::Stack::create(*parse_ip("192.168.4.28"), *parse_ip("192.168.4.53"),
                                   net::kTunnelMtu, random);
  StackRunner* on_loop = nullptr;
  net::TcpLayer tcp(
      stack->ip_sender(), random, [&](const IpAddress& a) { return stack->owns(a); },
      // Socket calls run at the runner's time; connections closed after it went, at the
      // stack's.
      [&] { return on_loop ? on_loop->now_for_call() : stack->now(); });
  stack->attach_tcp(&tcp);
  asio::io_context io;
  StackRunner runner(io, *stack);
  on_loop = &runner;
  std::unique_ptr<TcpLoops> loops;
  const BusyGauge never_busy([] { return Duration{}; });
  if (GetParam() > 0) {
    loops = *TcpLoops::create(runner, tcp, GetParam());
    loops->keep_connections_while_idle(never_busy);
  }
  PacketDevice& device = loops ? static_cast<PacketDevice&>(*loops) : runner;
  const auto drain = [&] {
    while (auto p = device.take_outbound()) EXPECT_TRUE(link->write(p->bytes()));
  };
  device.on_outbound([&] { asio::post(io, drain); });

  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      auto p = link->read(10ms);
      if (!p) continue;
      asio::post(io, [&device, p = std::make_shared<Packet>(std::move(*p))]() mutable {
        device.put_inbound(std::move(*p), Clock::now());
      });
    }
  });

  // One listener per place TCP lives, all on one port; each serves what reaches it.
  std::vector<std::pair<StackRunner*, net::TcpLayer*>> lanes = {{&runner, &tcp}};
  if (loops) {
    for (size_t i = 0; i < loops->size(); ++i) {
      lanes.emplace_back(&loops->loop(i).runner(), &loops->loop(i).tcp());
    }
  }
  constexpr int kConnections = 20;
  std::vector<TunnelListener> listeners;
  listeners.reserve(lanes.size());  // each server holds its own by reference
  std::vector<std::atomic<int>> served(lanes.size());
  uint16_t port = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    auto [lane_runner, lane_tcp] = lanes[i];
    const auto open = [&] {
      return TunnelListener::open(*lane_runner, *lane_tcp, std::nullopt, port);
    };
    // The test's own loop runs later, on this thread; each TCP loop runs already.
    auto listener = i > 0 ? run_on_loop(lane_runner->context(), open) : open();
    ASSERT_TRUE(listener) << listener.error().text;
    EXPECT_FALSE(listener->local_address());
    port = listener->local_port();
    listeners.push_back(std::move(*listener));
    asio::co_spawn(listeners.back().executor(), serve(listeners.back(), kConnections, served[i]),
                   asio::detached);
  }

  const std::string script = "/tmp/burrow-stack-tcp-" + std::to_string(::getpid()) + ".py";
  std::ofstream(script) << kClient;
  auto pid = link->netns().start("python3 " + script + " 192.168.4.28 " + std::to_string(port) +
                                 " " + std::to_string(kConnections) + " 4000000");
  ASSERT_TRUE(pid) << pid.error().text;
  auto ping_pid = link->netns().start("ping -c 2 -W 2 192.168.4.28");
  ASSERT_TRUE(ping_pid) << ping_pid.error().text;
  std::optional<burrow::testing::CommandResult> result, ping;
  asio::steady_timer poll(io);
  const Instant give_up = Clock::now() + 120s;
  std::function<void()> check = [&] {
    if (!ping) ping = link->netns().try_wait(*ping_pid);
    if (!result) result = link->netns().try_wait(*pid);
    if ((result && ping) || Clock::now() > give_up) {
      io.stop();
      return;
    }
    poll.expires_after(20ms);
    poll.async_wait([&](const asio::error_code&) { check(); });
  };
  check();
  io.run();
  if (loops) {
    // Each loop's server and listener end on their loop, before the loop goes.
    for (size_t i = 1; i < listeners.size(); ++i) {
      run_on_loop(loops->loop(i - 1).context(), [&] {
        listeners[i].close();
        const TunnelListener gone = std::move(listeners[i]);
      });
    }
    loops.reset();
  }
  on_loop = nullptr;  // the runner goes before the coroutines that still hold streams
  stop = true;
  reader.join();
  std::remove(script.c_str());
  ASSERT_TRUE(result) << "the kernel's client did not finish";
  EXPECT_TRUE(result->ok()) << result->output;
  ASSERT_TRUE(ping) << "ping did not finish";
  EXPECT_TRUE(ping->ok()) << ping->output;
  int total = 0;
  for (const auto& n : served) {
    EXPECT_GT(n.load(), 0) << "connections reach every TCP";
    total += n.load();
  }
  EXPECT_EQ(total, kConnections);
  stack->attach_tcp(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loops, TunnelStreamOverLoops, ::testing::Values(0, 2),
                         [](const auto& info) { return std::to_string(info.param) + "_loops"; });

}  // namespace
}  // namespace burrow::tunnel
