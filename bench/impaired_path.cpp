// One bulk TCP stream between the Linux kernel and our stack, or between two Linux kernels,
// through a userspace impaired wire, measured by the kernel in namespace A (the sender, or
// with --direction from-peer the receiver); bench/tcp_vs_linux.sh runs both for each path
// and prints the ratio.
//
//   --peer stack:  netns A kernel 192.168.4.1 -- TUN -- wire -- Stack 192.168.4.28 (sink)
//   --peer linux:  netns A kernel 192.168.4.1 -- TUN -- wire -- TUN -- netns B kernel
//                                                                      192.168.4.28 (sink)
//
// Usage: impaired_path --peer stack|linux [--direction to-peer|from-peer] [--seconds S]
//                      [--delay-ms D] [--loss P] [--reorder P] [--seed N] [--linux-cc NAME]
// Prints "Mbit/s <rate>" or a reason on stderr and exit status 1 (77 when TUN is missing).
#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "lib/base/ip_address.hpp"
#include "tests/support/memory_link.hpp"
#include "tests/support/stack_over_tun.hpp"
#include "tests/support/tun_link.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using testing::ImpairmentConfig;

constexpr uint16_t kPort = 5201;
// Room for a kernel's whole burst in the TUN queues of both paths (the kernel's 500
// overflowed while Linux slow-started into 1000 segments, and the test link is not what
// is measured).
constexpr int kTunQueue = 10000;

struct Options {
  std::string peer;
  bool from_peer = false;  // the peer sends, the kernel in A receives
  // The kernels' congestion control, in the namespaces only: by default the one our stack
  // uses, so the reference differs from us in its implementation, not its algorithm.
  std::string linux_cc = "cubic";
  double seconds = 8;
  ImpairmentConfig path;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (flag == "--peer")
      o.peer = argv[i + 1];
    else if (flag == "--linux-cc")
      o.linux_cc = argv[i + 1];
    else if (flag == "--direction")
      o.from_peer = std::string(argv[i + 1]) == "from-peer";
    else if (flag == "--seconds")
      o.seconds = v;
    else if (flag == "--delay-ms")
      o.path.delay = std::chrono::microseconds(int64_t(v * 1000));
    else if (flag == "--loss")
      o.path.drop = v;
    else if (flag == "--reorder")
      o.path.reorder = v;
    else if (flag == "--seed")
      o.path.seed = uint64_t(v);
    else
      return std::nullopt;
  }
  if (o.peer != "stack" && o.peer != "linux") return std::nullopt;
  return o;
}

ImpairmentConfig other_way(ImpairmentConfig c) {
  c.seed += 1000;
  return c;
}

// What the wire did, on stderr, to see the impairment did what was asked.
void report(testing::MemoryLink& link) {
  for (auto* path : {&link.a_to_b(), &link.b_to_a()}) {
    const auto& s = path->stats();
    std::fprintf(stderr, "wire: pushed %lu dropped %lu reordered %lu\n", (unsigned long)s.pushed,
                 (unsigned long)s.dropped, (unsigned long)s.reordered);
  }
}

// The stream tool, its sockets on the congestion control asked for.
std::string script(const Options& o) {
  return "TCP_CC=" + o.linux_cc + " python3 " +
         (std::filesystem::path(BURROW_BENCH_DIR) / "tcp_stream.py").string();
}

// What the sender reported, in Mbit/s.
std::optional<double> rate(const testing::CommandResult& r) {
  static const std::regex line("bytes=(\\d+) seconds=([0-9.]+)");
  std::smatch m;
  if (!r.ok() || !std::regex_search(r.output, m, line)) return std::nullopt;
  return std::stod(m[1]) * 8 / std::stod(m[2]) / 1e6;
}

// The measuring end in namespace A: the sender, or the receiver with --direction from-peer.
testing::CommandResult run_client(testing::NetNamespace& ns, const Options& o) {
  const std::string target = " 192.168.4.28 " + std::to_string(kPort);
  return ns.run(script(o) + (o.from_peer ? " recv" + target
                                         : " send" + target + " " + std::to_string(o.seconds)),
                std::chrono::seconds(int(o.seconds) * 4 + 30));
}

// Our side: a listener that reads every connection to its end and then closes it, or that
// sends on it for `send_for` and then closes it.
class Server {
 public:
  Server(net::TcpLayer& tcp, std::optional<Duration> send_for) : send_for_(send_for) {
    listener_ = *tcp.listen(*parse_ip("192.168.4.28"), kPort);
    listener_->set_on_acceptable([this] {
      while (auto c = listener_->try_accept()) {
        if (!*c) return;
        conns_.push_back(*c);
        auto* conn = conns_.back().get();
        const Instant until = Clock::now() + send_for_.value_or(Duration::zero());
        conn->set_on_readable([this, conn] { drain(*conn); });
        conn->set_on_writable([this, conn, until] { fill(*conn, until); });
        if (send_for_) fill(*conn, until);
        drain(*conn);
      }
    });
  }
  ~Server() { listener_->close(); }

 private:
  void drain(net::TcpConnection& c) {
    static uint8_t buf[64 * 1024];
    for (;;) {
      auto r = c.read(buf);
      if (!r || r->kind == net::IoResult::Kind::end_of_stream) return c.close();
      if (r->kind == net::IoResult::Kind::would_block) return;
    }
  }
  void fill(net::TcpConnection& c, Instant until) {
    static const std::vector<uint8_t> chunk(256 * 1024);
    while (Clock::now() < until) {
      auto w = c.write(chunk);
      if (!w || w->kind == net::IoResult::Kind::would_block) return;
    }
    c.close();
  }

  std::optional<Duration> send_for_;
  std::shared_ptr<net::TcpListener> listener_;
  std::vector<std::shared_ptr<net::TcpConnection>> conns_;
};

std::optional<double> to_stack(const Options& o) {
  testing::StackOverTunConfig config;
  config.local = *parse_ip("192.168.4.28");
  config.tun.kernel_addresses = {"192.168.4.1/24"};
  config.tun.queue_length = kTunQueue;
  config.to_kernel = other_way(o.path);
  config.from_kernel = o.path;
  auto net = testing::StackOverTun::create(config);
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().text.c_str());
    return std::nullopt;
  }
  std::optional<Duration> send_for;
  if (o.from_peer) send_for = std::chrono::microseconds(int64_t(o.seconds * 1e6));
  std::unique_ptr<Server> server;
  (*net)->call([&] { server = std::make_unique<Server>((*net)->tcp(), send_for); });
  auto result = run_client((*net)->netns(), o);
  (*net)->call([&] {
    server.reset();
    report((*net)->link());
    const auto& t = (*net)->tcp().counters();
    std::fprintf(
        stderr, "stack: retransmissions %lu recoveries %lu undone %lu timeouts %lu probes %lu\n",
        (unsigned long)t[net::TcpEvent::retransmissions],
        (unsigned long)t[net::TcpEvent::recoveries], (unsigned long)t[net::TcpEvent::undone],
        (unsigned long)t[net::TcpEvent::timeouts], (unsigned long)t[net::TcpEvent::tail_probes]);
  });
  if (!rate(result)) std::fprintf(stderr, "client: %s\n", result.output.c_str());
  return rate(result);
}

// Two kernels joined by the same wire: a thread moves packets between the TUN devices.
std::optional<double> to_linux(const Options& o) {
  auto a =
      testing::TunLink::create({.kernel_addresses = {"192.168.4.1/24"}, .queue_length = kTunQueue});
  auto b = testing::TunLink::create(
      {.kernel_addresses = {"192.168.4.28/24"}, .queue_length = kTunQueue});
  if (!a || !b) {
    std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).text.c_str());
    return std::nullopt;
  }
  testing::MemoryLink link(*a, *b, o.path, other_way(o.path));
  std::atomic<bool> stop = false;
  std::thread wire([&] {
    while (!stop) {
      link.pump(Clock::now());
      pollfd fds[2] = {{a->fd(), POLLIN, 0}, {b->fd(), POLLIN, 0}};
      const Instant next = std::min(link.next_release_time(), Clock::now() + 50ms);
      const auto left = std::max(next - Clock::now(), Duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      ::ppoll(fds, 2, &timeout, nullptr);
    }
  });
  auto server = b->netns().start(script(o) + (o.from_peer ? " source " : " sink ") +
                                 std::to_string(kPort) + " " + std::to_string(o.seconds));
  auto result = run_client(a->netns(), o);
  stop = true;
  wire.join();
  if (server) b->netns().stop(*server);
  report(link);
  if (!rate(result)) std::fprintf(stderr, "client: %s\n", result.output.c_str());
  return rate(result);
}

}  // namespace
}  // namespace burrow

int main(int argc, char** argv) {
  auto options = burrow::parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: impaired_path --peer stack|linux [--direction to-peer|from-peer] "
        "[--seconds S] [--delay-ms D] [--loss P] [--reorder P] [--seed N] [--linux-cc NAME]\n");
    return 2;
  }
  if (auto why = burrow::testing::tun_unavailable_reason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 77;
  }
  auto mbit = options->peer == "stack" ? burrow::to_stack(*options) : burrow::to_linux(*options);
  if (!mbit) return 1;
  std::printf("Mbit/s %.1f\n", *mbit);
  return 0;
}
