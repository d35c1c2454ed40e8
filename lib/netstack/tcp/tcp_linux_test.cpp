// TCP against the Linux kernel: the kernel sits in a network namespace at the far end of
// a TUN link and connects to our listener; this process moves packets between the TUN and
// the stack on the real clock and plays an echo service.
//
//   kernel (netns)                         this process
//   192.168.4.1/24, fd00:4::1/64  <-TUN->  Stack 192.168.4.28 or fd00:4::28 + TcpLayer

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>

#include "lib/netstack/stack.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "tests/support/impairment.hpp"
#include "tests/support/tun_link.hpp"

namespace burrow::net {
namespace {

using namespace std::chrono_literals;
using burrow::testing::TunLink;

struct Family {
  const char* ours;
  const char* kernel;
};
const Family kFamilies[] = {{"192.168.4.28", "192.168.4.1"}, {"fd00:4::28", "fd00:4::1"}};

// The kernel's side: `count` connections at once, each sends `bytes` of seeded random data,
// half-closes, reads the echo to its end and checks it byte for byte.
constexpr const char* kClient = R"(import socket, sys, random, threading
host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
failures = []
def one(i):
    try:
        data = random.Random(i).randbytes(size)
        s = socket.create_connection((host, port), timeout=60)
        got = bytearray()
        def reader():
            while True:
                b = s.recv(1 << 16)
                if not b: break
                got.extend(b)
        t = threading.Thread(target=reader); t.start()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        t.join()
        s.close()
        if bytes(got) != data: failures.append((i, len(got)))
    except Exception as e:
        failures.append((i, repr(e)))
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("failures", failures[:5], len(failures))
sys.exit(1 if failures else 0)
)";

// Our side of one connection: everything read is written back; the peer's end of stream
// is passed on once the echo is out.
struct Echo {
  std::shared_ptr<TcpConnection> conn;
  std::deque<uint8_t> pending;
  bool eof = false;
  bool shut = false;

  void step() {
    uint8_t buf[32768];
    while (!eof && pending.size() < (1u << 20)) {
      auto r = conn->read(buf);
      ASSERT_TRUE(r) << r.error().text;
      if (r->kind == IoResult::Kind::end_of_stream) eof = true;
      if (r->kind != IoResult::Kind::bytes) break;
      pending.insert(pending.end(), buf, buf + r->bytes);
    }
    while (!pending.empty()) {
      const size_t n = std::min(pending.size(), sizeof buf);
      std::copy_n(pending.begin(), n, buf);
      auto w = conn->write(Bytes(buf, n));
      ASSERT_TRUE(w) << w.error().text;
      if (w->kind != IoResult::Kind::bytes) break;
      pending.erase(pending.begin(), pending.begin() + long(w->bytes));
    }
    if (eof && pending.empty() && !shut) {
      conn->close();
      shut = true;
    }
  }
};

class TcpLinux : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (auto why = burrow::testing::tun_unavailable_reason()) {
      GTEST_SKIP() << "needs root and /dev/net/tun: " << *why;
    }
    auto link = TunLink::create();
    ASSERT_TRUE(link) << link.error().text;
    link_.emplace(std::move(*link));
    stack_ =
        *Stack::create(*parse_ip(GetParam().ours), *parse_ip("192.168.4.53"), kTunnelMtu, random_);
    tcp_.emplace(
        stack_->ip_sender(), random_, [this](const IpAddress& a) { return stack_->owns(a); },
        [] { return Clock::now(); });
    stack_->attach_tcp(&*tcp_);
    std::ofstream(script_) << kClient;
  }
  void TearDown() override {
    if (stack_) stack_->attach_tcp(nullptr);
    std::remove(script_.c_str());
  }

  // Runs the client in the kernel's namespace while moving packets and echoing; `path`
  // impairs both directions.
  burrow::testing::CommandResult run(int count, size_t bytes,
                                     burrow::testing::ImpairmentConfig path = {}) {
    burrow::testing::Impairment to_us(path);
    path.seed += 1;
    burrow::testing::Impairment to_kernel(path);
    auto listener = *tcp_->listen(std::nullopt, 0);
    const std::string command = "python3 " + script_ + " " + GetParam().ours + " " +
                                std::to_string(listener->port()) + " " + std::to_string(count) +
                                " " + std::to_string(bytes);
    auto pid = link_->netns().start(command);
    EXPECT_TRUE(pid) << pid.error().text;
    if (!pid) return {};
    std::vector<Echo> echoes;
    echoes.reserve(size_t(count));
    const Instant give_up = Clock::now() + 240s;
    for (;;) {
      if (auto p = link_->read(1ms)) to_us.push(std::move(*p), Clock::now());
      while (auto p = link_->try_read()) to_us.push(std::move(*p), Clock::now());
      while (auto p = to_us.pop(Clock::now())) stack_->put_inbound(p->bytes(), Clock::now());
      if (stack_->next_deadline() <= Clock::now()) stack_->on_timer(Clock::now());
      for (auto a = listener->try_accept(); a && *a; a = listener->try_accept()) {
        echoes.push_back(Echo{*a, {}, false, false});
      }
      for (auto& e : echoes) e.step();
      while (auto p = stack_->take_outbound()) to_kernel.push(std::move(*p), Clock::now());
      while (auto p = to_kernel.pop(Clock::now())) EXPECT_TRUE(link_->write(p->bytes()));
      if (auto r = link_->netns().try_wait(*pid)) return *r;
      if (Clock::now() > give_up) return link_->netns().stop(*pid);
    }
  }

  SeededRandom random_{21};
  std::optional<TunLink> link_;
  std::unique_ptr<Stack> stack_;
  std::optional<TcpLayer> tcp_;
  std::string script_ = "/tmp/burrow-tcp-" + std::to_string(::getpid()) + ".py";
};

TEST_P(TcpLinux, BulkEchoBothWaysWithHalfClose) {
  auto r = run(1, 64 << 20);
  EXPECT_TRUE(r.ok()) << r.output;
}

TEST_P(TcpLinux, ManyConcurrentConnections) {
  auto r = run(1000, 20000);
  EXPECT_TRUE(r.ok()) << r.output;
}

TEST_P(TcpLinux, EchoThroughAnImpairedPath) {
  struct Case {
    const char* name;
    burrow::testing::ImpairmentConfig path;
  } cases[] = {
      {"1% loss", {.seed = 1, .drop = 0.01}},
      {"5% loss", {.seed = 2, .drop = 0.05}},
      {"reordering and duplication", {.seed = 3, .duplicate = 0.02, .reorder = 0.05}},
      {"50 ms delay, 1% loss", {.seed = 4, .drop = 0.01, .delay = 25ms}},
  };
  for (const auto& c : cases) {
    auto r = run(4, 2 << 20, c.path);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, TcpLinux, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return info.index == 0 ? "v4" : "v6"; });

}  // namespace
}  // namespace burrow::net
