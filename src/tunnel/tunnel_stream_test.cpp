// The coroutine wrappers over the stack's TCP, on an io_context, against the Linux kernel
// at the far end of a TUN link:
//
//   kernel (netns) 192.168.4.1/24  <-TUN->  StackRunner + Stack 192.168.4.28 + TcpLayer
//
// A relay-shaped service (read up to 32 KiB, write it all) echoes what the kernel sends.

#include "src/tunnel/tunnel_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lib/netstack/tcp/tcp_layer.hpp"
#include "src/tunnel/stack_runner.hpp"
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

asio::awaitable<void> serve(TunnelListener& listener, int count) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
  }
}

TEST(TunnelStream, RelayShapedEchoAgainstLinux) {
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
  runner.set_outbound_sink([&](Packet p) { EXPECT_TRUE(link->write(p.bytes())); });

  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      auto p = link->read(10ms);
      if (!p) continue;
      asio::post(io, [&runner, p = std::make_shared<Packet>(std::move(*p))]() mutable {
        runner.put_inbound(std::move(*p), Clock::now());
      });
    }
  });

  auto listener = TunnelListener::open(runner, tcp, std::nullopt);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_FALSE(listener->local_address());
  constexpr int kConnections = 20;
  asio::co_spawn(io, serve(*listener, kConnections), asio::detached);

  const std::string script = "/tmp/burrow-stack-tcp-" + std::to_string(::getpid()) + ".py";
  std::ofstream(script) << kClient;
  auto pid = link->netns().start("python3 " + script + " 192.168.4.28 " +
                                 std::to_string(listener->local_port()) + " " +
                                 std::to_string(kConnections) + " 4000000");
  ASSERT_TRUE(pid) << pid.error().text;
  std::optional<burrow::testing::CommandResult> result;
  asio::steady_timer poll(io);
  const Instant give_up = Clock::now() + 120s;
  std::function<void()> check = [&] {
    if ((result = link->netns().try_wait(*pid)) || Clock::now() > give_up) {
      io.stop();
      return;
    }
    poll.expires_after(20ms);
    poll.async_wait([&](const asio::error_code&) { check(); });
  };
  check();
  io.run();
  on_loop = nullptr;  // the runner goes before the coroutines that still hold streams
  stop = true;
  reader.join();
  std::remove(script.c_str());
  ASSERT_TRUE(result) << "the kernel's client did not finish";
  EXPECT_TRUE(result->ok()) << result->output;
  stack->attach_tcp(nullptr);
}

}  // namespace
}  // namespace burrow::tunnel
