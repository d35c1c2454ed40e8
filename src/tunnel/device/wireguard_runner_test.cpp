#include "src/tunnel/device/wireguard_runner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "lib/wireguard/crypto/x25519.hpp"
#include "src/tunnel/testing/echo_packet_device.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel {
namespace {

using testing::EchoPacketDevice;
using testing::hex;
using testing::icmp_echo_request;
using testing::LoopThread;
using testing::RecordingLog;

// The pools as the largest machines have them, whatever this one has, and a network thread
// that counts as busy all along, so that large batches go to them.
const WireGuardRunner::Options kManyWorkers = {
    .transport = {}, .wire_workers = 4, .open_workers = 3, .cpu_clock = [] {
      return Clock::now().time_since_epoch();
    }};

WireGuardRunner::Options with_marks(size_t hold_at, size_t release_at) {
  WireGuardRunner::Options options = kManyWorkers;
  options.hold_stack_at = hold_at;
  options.release_stack_at = release_at;
  return options;
}

// One side of a tunnel over loopback: its stack is an echo device holding `tunnel_ip`.
struct Side {
  Side(asio::io_context& io, const IpAddress& tunnel_ip, WireGuardRunner::Options options)
      : echo({tunnel_ip}),
        key(wg::crypto::generate_private_key(random)),
        runner(io, echo, log, random, options) {}
  std::string public_hex() const { return hex(wg::crypto::public_key_of(key)); }

  SystemRandom random;
  EchoPacketDevice echo;
  RecordingLog log;
  Secret<32> key;
  WireGuardRunner runner;
};

std::string config_text(const Side& self, const Side& peer, const std::string& peer_ip,
                        const std::string& endpoint, int keepalive) {
  return "private_key=" + hex(self.key.array()) + "\npublic_key=" + peer.public_hex() +
         "\nallowed_ip=" + peer_ip + "/32\n" +
         (endpoint.empty() ? "" : "endpoint=" + endpoint + "\n") +
         "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
}

// Two runners on one network thread, a tunnel between them over loopback.
struct TunnelPair {
  explicit TunnelPair(WireGuardRunner::Options a_options = kManyWorkers)
      : a{loop.io, ip_a, a_options} {}
  ~TunnelPair() {
    a.runner.close();
    b.runner.close();
  }

  const IpAddress ip_a = IpAddress::v4({10, 7, 0, 1});
  const IpAddress ip_b = IpAddress::v4({10, 7, 0, 2});
  LoopThread loop;
  Side a;
  Side b{loop.io, ip_b, kManyWorkers};

  // Brings both up: b listens on a port that a is given at `host`, with a keepalive every
  // `keepalive` seconds (0 for none). Returns b's address.
  std::string connect(int keepalive, const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(b.runner.apply(config_text(b, a, "10.7.0.1", "", 0)));
    EXPECT_TRUE(b.runner.up());
    const std::string b_at = host + ":" + std::to_string(b.runner.port());
    EXPECT_TRUE(a.runner.apply(config_text(a, b, "10.7.0.2", b_at, keepalive)));
    EXPECT_TRUE(a.runner.up());
    return b_at;
  }

  // Queues echo requests from a's stack to b, numbered `first` on, of `payload` bytes, on
  // one turn of the loop.
  void send_burst(int first, int count, size_t payload) {
    loop.run([&] {
      for (int i = 0; i < count; ++i) {
        a.echo.queue_outbound(icmp_echo_request(ip_a, ip_b, uint16_t(first + i), payload));
      }
    });
  }
  // Waits until a has had `count` replies in all.
  bool replies_reach(size_t count) {
    return a.echo.wait_until(
        [count](const EchoPacketDevice::Seen& s) { return s.others >= count; });
  }
  // Sends `count` echo requests from a's stack to b's address and waits for the replies.
  size_t ping_b_from_a(int count) {
    const size_t before = loop.run([&] { return a.echo.others().size(); });
    for (int i = 0; i < count; ++i) send_burst(i, 1, 56);
    replies_reach(before + size_t(count));
    return loop.run([&] { return a.echo.others().size(); }) - before;
  }
};

class RunnerPair : public ::testing::Test, public TunnelPair {};

TEST_F(RunnerPair, EchoThroughATunnelTheFirstKeepaliveStarts) {
  // a starts the handshake with its first keepalive.
  const std::string b_at = connect(5);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ping_b_from_a(20), 20u);
  EXPECT_EQ(loop.run([&] { return b.echo.answered(); }), 20u);

  // a's view of its peer, in the "get" form.
  const std::string got = a.runner.get_text();
  for (const std::string& line : std::vector<std::string>{
           "listen_port=" + std::to_string(a.runner.port()), "public_key=" + b.public_hex(),
           "preshared_key=(hidden)", "endpoint=" + b_at, "persistent_keepalive_interval=5",
           std::string("allowed_ip=10.7.0.2/32")}) {
    EXPECT_NE(got.find(line + "\n"), std::string::npos) << line << " in\n" << got;
  }
  EXPECT_EQ(got.find("last_handshake_time_sec=0\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("tx_bytes=0\n"), std::string::npos) << got;
  EXPECT_EQ(got.find(hex(a.key.array())), std::string::npos) << "private key shown";
}

TEST_F(RunnerPair, FullSizeBurstsBothWaysLoseNothing) {
  connect(5);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(ping_b_from_a(1), 1u);  // the session is up

  // 20 bursts of 100 echo requests of 1420 bytes, the tunnel's MTU, each followed by a few
  // small ones on turns of their own; each burst's replies come back before the next burst
  // goes, so the load is bounded. Each side seals, sends and opens large batches on worker
  // threads and small ones inline: whichever way they went, nothing may overtake.
  constexpr int kBursts = 20, kLarge = 100, kSmall = 4, kPerBurst = kLarge + kSmall;
  size_t want = 1;
  for (int burst = 0; burst < kBursts; ++burst) {
    const int first = 1000 + burst * kPerBurst;
    send_burst(first, kLarge, 1392);
    for (int i = kLarge; i < kPerBurst; ++i) send_burst(first + i, 1, 8);
    want += kPerBurst;
    ASSERT_TRUE(replies_reach(want)) << "burst " << burst;
  }
  std::vector<int> seen(kBursts * kPerBurst);
  std::vector<int> order;
  loop.run([&] {
    for (const Packet& reply : a.echo.others()) {
      const int seq = load_be16(reply.data() + 26) - 1000;
      if (seq < 0) continue;  // the first ping's
      EXPECT_EQ(reply.size(), seq % kPerBurst < kLarge ? 1420u : 36u) << seq;
      ++seen[size_t(seq)];
      order.push_back(seq);
    }
  });
  EXPECT_EQ(seen, std::vector<int>(kBursts * kPerBurst, 1));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(b.echo.answered(), size_t(kBursts * kPerBurst + 1));
}

// A pair whose a holds its stack once its wire workers have 32 packets out, and lets it
// go once they are down to 8.
class HoldingRunnerPair : public ::testing::Test, public TunnelPair {
 protected:
  HoldingRunnerPair() : TunnelPair(with_marks(32, 8)) {}
};

// Bursts of 100 full-size packets (no more than the other burst test sends, so that a
// default socket buffer takes them): the stack is held and let go in turn, never left
// held, and every packet still arrives, once and in order.
TEST_F(HoldingRunnerPair, HoldsTheStackWhileItsWireWorkersAreBehind) {
  connect(0);
  ASSERT_EQ(ping_b_from_a(1), 1u);  // the session is up, so that no burst waits for it

  constexpr int kBursts = 8, kBurst = 100;
  for (int burst = 0; burst < kBursts; ++burst) {
    send_burst(1000 + burst * kBurst, kBurst, 1392);
    ASSERT_TRUE(replies_reach(1 + size_t(burst + 1) * kBurst)) << "burst " << burst;
  }
  // A worker posts the last release just after its send, so it may come after the replies.
  EXPECT_TRUE(a.echo.wait_until([](const EchoPacketDevice::Seen& s) { return !s.held; }));
  std::vector<int> order;
  const std::vector<bool> holds = loop.run([&] {
    for (const Packet& reply : a.echo.others()) {
      if (const int seq = load_be16(reply.data() + 26) - 1000; seq >= 0) order.push_back(seq);
    }
    return a.echo.holds();
  });
  std::vector<int> all(kBursts * kBurst);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);
  ASSERT_GE(holds.size(), 2u);
  for (size_t i = 0; i < holds.size(); ++i) EXPECT_EQ(holds[i], i % 2 == 0) << i;
  EXPECT_FALSE(holds.back()) << "the stack was left held";
}

// A close while bursts are still out on the workers, swept over the bursts' flight: the
// workers finish before anything they send or post through goes (under the thread
// sanitizer, a close that revoked what they post through while they ran was caught here).
// Low marks, so that every burst crosses them and the workers post releases.
TEST(WireGuardRunner, ClosesWhileBurstsAreOnTheWorkers) {
  for (int round = 0; round < 40; ++round) {
    TunnelPair pair(with_marks(12, 4));
    pair.connect(0);
    ASSERT_EQ(pair.ping_b_from_a(1), 1u);
    pair.send_burst(1000, round % 2 == 0 ? 16 : 64, 1392);
    std::this_thread::sleep_for(std::chrono::microseconds(5 * round));  // the sweep itself
    pair.a.runner.close();
    pair.b.runner.close();
    EXPECT_EQ(pair.a.log.lines().back(), "DEBUG: device closed");
  }
}

TEST_F(RunnerPair, FirstPacketStartsTheTunnelOverIpv6) {
  // No keepalive on a: its first echo request is what starts the handshake.
  connect(0, "[::1]");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ping_b_from_a(5), 5u);
}

TEST_F(RunnerPair, BadConfigurationLineIsLoggedAndReturned) {
  Status s = a.runner.apply(config_text(a, b, "10.7.0.2/24", "127.0.0.1:1", 5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text.rfind("IPC error -22: failed to set allowed ip: ", 0), 0u);
  EXPECT_TRUE(a.log.has_error(s.error().text));
}

TEST_F(RunnerPair, UpFailsWithTheTransportsTextAndStaysDown) {
  // Something else holds the port the configuration asks for.
  ASSERT_TRUE(b.runner.up());
  const uint16_t taken = b.runner.port();
  ASSERT_TRUE(a.runner.apply("listen_port=" + std::to_string(taken) + "\n"));
  Status s = a.runner.up();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find(std::strerror(EADDRINUSE)), std::string::npos) << s.error().text;
  EXPECT_EQ(a.runner.port(), 0);
  // Once the port is free, the same device comes up.
  b.runner.close();
  EXPECT_TRUE(a.runner.up());
  EXPECT_EQ(a.runner.port(), taken);
}

TEST_F(RunnerPair, ListenPortMovesAnOpenTransport) {
  ASSERT_TRUE(a.runner.up());
  ASSERT_TRUE(b.runner.up());
  const uint16_t first_port = a.runner.port();
  // To b's port: the bind fails, reported as the protocol reports it and logged, and a
  // stays where it was.
  Status s = a.runner.apply("listen_port=" + std::to_string(b.runner.port()) + "\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text.rfind("IPC error -98: failed to set listen_port: cannot bind", 0), 0u)
      << s.error().text;
  EXPECT_TRUE(a.log.has_error(s.error().text));
  EXPECT_EQ(a.runner.port(), first_port);
  // To a free port: the transport moves there.
  const uint16_t free_port = UdpSocket::open(AF_INET, 0, false)->port();  // closed at once
  ASSERT_TRUE(a.runner.apply("listen_port=" + std::to_string(free_port) + "\n"));
  EXPECT_EQ(a.runner.port(), free_port);
}

TEST_F(RunnerPair, CloseIsForGood) {
  ASSERT_TRUE(a.runner.apply(config_text(a, b, "10.7.0.2", "127.0.0.1:9", 5)));
  ASSERT_TRUE(a.runner.up());
  ASSERT_NE(a.runner.port(), 0);
  a.runner.close();
  const std::vector<std::string> lines = a.log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "DEBUG: device closed");
  EXPECT_EQ(a.runner.port(), 0);
  EXPECT_FALSE(a.runner.up());
  EXPECT_FALSE(a.runner.apply("listen_port=0\n"));
  // The stack's packets go nowhere now, and nothing breaks.
  loop.run([&] { a.echo.queue_outbound(icmp_echo_request(ip_a, ip_b, 1, 8)); });
  a.runner.close();
}

TEST(WireGuardRunner, GoesAwayWithALoopThatHasStopped) {
  asio::io_context io;
  testing::EchoPacketDevice echo({IpAddress::v4({10, 7, 0, 1})});
  RecordingLog log;
  SystemRandom random;
  io.stop();
  { WireGuardRunner runner(io, echo, log, random); }
  io.restart();
  io.run();  // the work the runner left behind finds it gone
  EXPECT_EQ(log.lines().back(), "DEBUG: device closed");
}

// Runners made and let go off the loop's thread, while the loop runs: each closes on the
// loop, after the work its constructor left there, never beside it.
TEST(WireGuardRunner, GoesAwayOnTheLoopItWasMadeFor) {
  LoopThread loop;
  testing::EchoPacketDevice echo({IpAddress::v4({10, 7, 0, 1})});
  SystemRandom random;
  for (int i = 0; i < 50; ++i) {
    RecordingLog log;
    {
      WireGuardRunner runner(loop.io, echo, log, random,
                             {.transport = {}, .wire_workers = 2, .open_workers = 2});
    }
    EXPECT_EQ(log.lines().back(), "DEBUG: device closed");
  }
}

TEST(WireGuardRunner, TakesWhatTheStackQueuedBeforeItCame) {
  LoopThread loop;
  const IpAddress a = IpAddress::v4({10, 7, 0, 1}), b = IpAddress::v4({10, 7, 0, 2});
  testing::EchoPacketDevice echo({a});
  echo.queue_outbound(icmp_echo_request(a, b, 1, 8));  // nobody listens yet
  RecordingLog log;
  SystemRandom random;
  WireGuardRunner runner(loop.io, echo, log, random);
  // The packet reaches the device, which is down and drops it; the loop's next turn is
  // after that of the constructor's work.
  loop.run([] {});
  loop.run([] {});
  EXPECT_EQ(runner.drops()[wg::Drop::down], 1u);
  EXPECT_FALSE(loop.run([&] { return echo.take_outbound().has_value(); }));
  runner.close();
}

}  // namespace
}  // namespace burrow::tunnel
