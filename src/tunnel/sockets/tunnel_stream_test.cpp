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

// What an echo has read and not written yet, kept across a move.
struct EchoState {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(32768);
  size_t read = 0;
  size_t written = 0;
  uint64_t echoed = 0;
  bool asked = false;
};

// Once it has echoed this much, a connection of the network thread asks to move, as one
// that proves heavy is asked.
constexpr uint64_t kMoveAfter = 256 << 10;

// Echoes what `stream` reads. With `loops`, the stream's mover, it asks to move once it has
// echoed kMoveAfter, and goes on on the loop it moved to with what it had read.
asio::awaitable<void> echo(TunnelStream stream, TcpLoops* loops, std::atomic<int>& moved,
                           std::shared_ptr<EchoState> e) {
  stream.on_move_wanted([&stream] { stream.pause(); });
  const auto move = [&] {
    return stream.move([&moved, e](asio::any_io_executor there, TunnelStream s) {
      ++moved;
      asio::co_spawn(there, echo(std::move(s), nullptr, moved, e), asio::detached);
    });
  };
  for (;;) {
    StreamStep step;
    if (e->written == e->read) {
      auto n = co_await stream.read(e->buffer);
      if (!n || (n->bytes == 0 && !n->paused)) break;
      step = *n;
      e->read = n->bytes;
      e->written = 0;
    } else {
      auto w = co_await stream.write(Bytes(e->buffer).subspan(e->written, e->read - e->written));
      if (!w) break;
      step = *w;
      e->written += w->bytes;
      e->echoed += w->bytes;
    }
    if (step.paused) {
      if (move()) co_return;
      stream.resume();
      continue;
    }
    if (loops && !e->asked && e->echoed >= kMoveAfter) {
      // Asked from outside, as the network thread asks, while the echo waits or works.
      e->asked = true;
      const AddrPort local = stream.local(), remote = stream.remote();
      asio::post(co_await asio::this_coro::executor,
                 [loops, flow = TcpFlow{remote.addr, remote.port, local.port}] {
                   EXPECT_TRUE(loops->ask_to_move(flow));
                 });
    }
  }
  stream.close();
}

asio::awaitable<void> serve(TunnelListener& listener, int count, std::atomic<int>& served,
                            TcpLoops* loops, std::atomic<int>& moved) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    ++served;
    asio::co_spawn(co_await asio::this_coro::executor,
                   echo(std::move(*s), loops, moved, std::make_shared<EchoState>()),
                   asio::detached);
  }
}

// The stack alone on the loop, or with its TCP on loops of its own beside the network
// thread's, which has room for the first connections of the burst (the same echo through
// each, and the kernel's ping answered by the network thread's stack beside them). Those
// the network thread takes move to a loop in the middle of their transfer, as heavy ones
// do.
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
  std::atomic<int> moved = 0;
  uint16_t port = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    auto [lane_runner, lane_tcp] = lanes[i];
    const auto open = [&] {
      return TunnelListener::open(*lane_runner, *lane_tcp, std::nullopt, port,
                                  i == 0 ? loops.get() : nullptr);
    };
    // The test's own loop runs later, on this thread; each TCP loop runs already.
    auto listener = i > 0 ? run_on_loop(lane_runner->context(), open) : open();
    ASSERT_TRUE(listener) << listener.error().text;
    EXPECT_FALSE(listener->local_address());
    port = listener->local_port();
    listeners.push_back(std::move(*listener));
    asio::co_spawn(
        listeners.back().executor(),
        serve(listeners.back(), kConnections, served[i], i == 0 ? loops.get() : nullptr, moved),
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
  if (GetParam() > 0) {
    EXPECT_EQ(moved.load(), served[0].load()) << "every connection moved";
  }
  stack->attach_tcp(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loops, TunnelStreamOverLoops, ::testing::Values(0, 2),
                         [](const auto& info) { return std::to_string(info.param) + "_loops"; });

}  // namespace
}  // namespace burrow::tunnel
