#include "src/tunnel/host/udp_transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "src/tunnel/testing/wireguard_fixtures.hpp"
#include "tests/support/netns.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;

const IpAddress kLo4 = IpAddress::v4({127, 0, 0, 1});
IpAddress lo6() {
  return *parse_ip("::1");
}

// A datagram whose bytes follow from its number and length, so the receiver can check
// every byte.
Packet numbered(uint32_t seq, size_t len) {
  Packet p(len);
  uint8_t* b = p.push_back(len);
  for (size_t i = 0; i < len; ++i) b[i] = uint8_t(seq * 7 + i);
  if (len >= 4) std::memcpy(b, &seq, 4);
  return p;
}

bool matches(const Packet& p, uint32_t seq, size_t len) {
  Packet want = numbered(seq, len);
  return p.size() == len && std::memcmp(p.data(), want.data(), len) == 0;
}

// A datagram received and copied out of the receive buffer.
struct Kept {
  Packet packet;
  AddrPort from;
};

// A transport that keeps what it receives.
struct Node {
  Node(asio::io_context& io, bool offload)
      : transport(
            io,
            [this](std::span<Received> batch, const std::shared_ptr<const void>&) {
              for (const Received& r : batch) got.push_back({Packet::copy_of(r.bytes), r.from});
            },
            UdpTransport::Options{offload}) {}
  UdpTransport transport;
  std::vector<Kept> got;
};

// Ignores what it receives.
void ignore(std::span<Received>, const std::shared_ptr<const void>&) {}

// Runs the loop until `done` holds; the time bound only keeps a broken build from hanging.
template <class Pred>
void run_until(asio::io_context& io, Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(10ms);
}

// Sizes of one round: a GSO-shaped run of full-size datagrams with a short tail, then an
// assortment, then another run.
std::vector<size_t> round_sizes(uint32_t round) {
  std::vector<size_t> sizes(40, 1452);
  sizes.push_back(700);
  for (size_t s : {0, 1, 4, 100, 1420, 1500, 9000, 1452, 1452}) sizes.push_back(s);
  for (int i = 0; i < 13; ++i) sizes.push_back(148 + round % 3);
  return sizes;
}

struct Case {
  bool offload;
  bool ipv6;
};

class Loopback : public ::testing::TestWithParam<Case> {
 protected:
  IpAddress lo() const { return GetParam().ipv6 ? lo6() : kLo4; }

  // Sends `rounds` rounds from a to b, waiting for each round to arrive before the next,
  // and checks that every datagram came, whole and from a's port.
  void transfer(Node& a, Node& b, uint32_t rounds) {
    b.got.clear();
    uint32_t seq = 0;
    std::map<uint32_t, size_t> sent;  // seq -> length
    for (uint32_t r = 0; r < rounds; ++r) {
      std::vector<Datagram> batch;
      for (size_t len : round_sizes(r)) {
        batch.push_back({numbered(seq, len), {lo(), b.transport.port()}});
        sent[seq++] = len;
      }
      a.transport.send(batch);
      EXPECT_TRUE(batch.empty());
      run_until(io, [&] { return b.got.size() == sent.size(); });
    }
    ASSERT_EQ(b.got.size(), sent.size());
    size_t short_ones = 0;
    std::map<uint32_t, int> seen;
    for (const Kept& r : b.got) {
      EXPECT_EQ(r.from, (AddrPort{lo(), a.transport.port()}));
      if (r.packet.size() < 4) {
        ++short_ones;  // too short to carry a number; counted below
        continue;
      }
      uint32_t s;
      std::memcpy(&s, r.packet.data(), 4);
      ASSERT_TRUE(sent.count(s)) << s;
      EXPECT_TRUE(matches(r.packet, s, sent[s])) << "datagram " << s;
      EXPECT_EQ(++seen[s], 1) << "duplicate " << s;
    }
    EXPECT_EQ(short_ones, 2 * rounds);  // the 0- and 1-byte datagrams of each round
  }

  asio::io_context io;
};

TEST_P(Loopback, ManyDatagramsBothWaysArriveWhole) {
  Node a(io, GetParam().offload), b(io, GetParam().offload);
  ASSERT_TRUE(a.transport.open()) << "open a";
  ASSERT_TRUE(b.transport.open()) << "open b";
  if (GetParam().ipv6 && !a.transport.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";

  transfer(a, b, 20);
  transfer(b, a, 20);

  for (Node* n : {&a, &b}) {
    const UdpCounters& s = n->transport.counters();
    EXPECT_EQ(s[UdpEvent::send_dropped], 0u);
    EXPECT_EQ(s[UdpEvent::receive_dropped], 0u);
    EXPECT_EQ(s[UdpEvent::backlog_dropped], 0u);
    EXPECT_EQ(s[UdpEvent::gso_refused], 0u);
    if (!GetParam().offload) {
      EXPECT_FALSE(n->transport.gso());
      EXPECT_FALSE(n->transport.gro());
      EXPECT_EQ(s[UdpEvent::gso_messages], 0u);
      EXPECT_EQ(s[UdpEvent::gro_messages], 0u);
    } else {
      // Both offloads are in every kernel this program supports; loopback carries the
      // segmented message whole from the sender's GSO to the receiver's GRO.
      EXPECT_TRUE(n->transport.gso());
      EXPECT_TRUE(n->transport.gro());
      EXPECT_GT(s[UdpEvent::gso_messages], 0u);
      EXPECT_GT(s[UdpEvent::gro_messages], 0u);
    }
  }
}

TEST_P(Loopback, OffloadSenderToPlainReceiver) {
  Node a(io, GetParam().offload), b(io, !GetParam().offload);
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.transport.open());
  if (GetParam().ipv6 && !a.transport.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
  transfer(a, b, 5);
  transfer(b, a, 5);
}

TEST_P(Loopback, RunsToSeveralDestinationsInOneBatch) {
  Node a(io, GetParam().offload), b(io, GetParam().offload), c(io, GetParam().offload);
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->transport.open());
  if (GetParam().ipv6 && !a.transport.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
  std::vector<Datagram> batch;
  // Alternating runs of equal sizes, so that each run must end where the destination changes.
  for (uint32_t i = 0; i < 120; ++i) {
    Node& to = (i / 7) % 2 ? c : b;
    batch.push_back({numbered(i, 1000), {lo(), to.transport.port()}});
  }
  a.transport.send(batch);
  run_until(io, [&] { return b.got.size() + c.got.size() == 120; });
  ASSERT_EQ(b.got.size() + c.got.size(), 120u);
  for (Node* n : {&b, &c}) {
    for (const Kept& r : n->got) {
      uint32_t s;
      std::memcpy(&s, r.packet.data(), 4);
      EXPECT_EQ((s / 7) % 2 ? &c : &b, n) << s;
      EXPECT_TRUE(matches(r.packet, s, 1000));
    }
  }
}

// The wire workers send through one socket at once, each with a sender of its own; the
// messages they build must not mix. Rounds keep what is in flight within the receive buffer.
TEST_P(Loopback, SeveralThreadsSendAtOnce) {
  Node a(io, GetParam().offload), b(io, GetParam().offload);
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.transport.open());
  if (GetParam().ipv6 && !a.transport.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
  constexpr uint32_t kThreads = 4, kRounds = 8, kPerBatch = 30;
  std::atomic<size_t> received = 0;
  std::vector<UdpTransport::Sender> senders(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t r = 0; r < kRounds; ++r) {
        std::vector<Datagram> batch;
        for (uint32_t i = 0; i < kPerBatch; ++i) {
          const uint32_t seq = (r * kThreads + t) * kPerBatch + i;
          // Full-size runs with a short tail, as GSO cuts them.
          batch.push_back(
              {numbered(seq, i + 1 == kPerBatch ? 300 : 1200), {lo(), b.transport.port()}});
        }
        a.transport.send_waiting(batch, senders[t]);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (received < (r + 1) * kThreads * kPerBatch &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(100us);
        }
      }
    });
  }
  constexpr size_t kTotal = kThreads * kRounds * kPerBatch;
  run_until(io, [&] {
    received = b.got.size();
    return b.got.size() >= kTotal;
  });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(b.got.size(), kTotal);
  std::vector<int> seen(kTotal);
  for (const Kept& r : b.got) {
    uint32_t seq;
    std::memcpy(&seq, r.packet.data(), 4);
    ASSERT_LT(seq, kTotal);
    EXPECT_TRUE(matches(r.packet, seq, seq % kPerBatch + 1 == kPerBatch ? 300 : 1200)) << seq;
    ++seen[seq];
  }
  EXPECT_EQ(seen, std::vector<int>(kTotal, 1));
  for (const UdpTransport::Sender& s : senders) {
    EXPECT_EQ(s.counters[UdpEvent::datagrams_sent], kRounds * kPerBatch);
    EXPECT_EQ(s.counters[UdpEvent::send_dropped], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Loopback,
                         ::testing::Values(Case{true, false}, Case{false, false}, Case{true, true},
                                           Case{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.offload ? "Offload" : "Plain") +
                                  (info.param.ipv6 ? "Ipv6" : "Ipv4");
                         });

TEST(UdpTransport, BothFamiliesShareOnePort) {
  asio::io_context io;
  UdpTransport t(io, ignore);
  ASSERT_TRUE(t.open());
  EXPECT_TRUE(t.has_ipv4());
  EXPECT_NE(t.port(), 0);
  if (!t.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
  // A second bind to the same port in either family must fail if both sockets hold it.
  for (int family : {AF_INET, AF_INET6}) {
    auto s = UdpSocket::open(family, t.port(), false);
    ASSERT_FALSE(s.has_value()) << family;
    EXPECT_EQ(s.error().code, EADDRINUSE);
  }
}

TEST(UdpTransport, OpenFailsWithTheSystemsText) {
  asio::io_context io;
  UdpTransport holder(io, ignore);
  ASSERT_TRUE(holder.open());
  UdpTransport t(io, ignore);
  Status s = t.open(holder.port());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find(std::strerror(EADDRINUSE)), std::string::npos) << s.error().text;
  EXPECT_NE(s.error().text.find(std::to_string(holder.port())), std::string::npos);
  EXPECT_FALSE(t.is_open());
}

TEST(UdpTransport, FailedMoveKeepsTheOldSockets) {
  asio::io_context io;
  Node a(io, true), b(io, true);
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.transport.open());
  const uint16_t before = a.transport.port();
  EXPECT_FALSE(a.transport.open(b.transport.port()));
  EXPECT_EQ(a.transport.port(), before);
  std::vector<Datagram> hello;
  hello.push_back({numbered(3, 100), {kLo4, before}});
  b.transport.send(hello);
  run_until(io, [&] { return !a.got.empty(); });
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(matches(a.got[0].packet, 3, 100));
}

// A receiver that has fallen behind pauses: the datagrams wait in the kernel, and all of
// them come once it resumes.
TEST(UdpTransport, PausedReceivingLeavesDatagramsWithTheKernel) {
  asio::io_context io;
  Node a(io, true), b(io, true);
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.transport.open());
  b.transport.pause_receiving();
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < 20; ++i)
    batch.push_back({numbered(i, 1200), {kLo4, b.transport.port()}});
  a.transport.send(batch);
  io.run_for(200ms);
  EXPECT_TRUE(b.got.empty());
  b.transport.resume_receiving();
  run_until(io, [&] { return b.got.size() == 20; });
  ASSERT_EQ(b.got.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(matches(b.got[i].packet, i, 1200)) << i;
}

TEST(UdpTransport, CloseStopsDeliveryAndOpenAgainWorks) {
  asio::io_context io;
  Node a(io, true);
  int batches = 0;
  UdpTransport b(io, [&](std::span<Received>, const std::shared_ptr<const void>&) {
    ++batches;
    b.close();  // closing from inside the callback ends delivery at once
  });
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.open());
  const uint16_t old_port = b.port();
  for (int i = 0; i < 3; ++i) {
    std::vector<Datagram> batch;
    for (uint32_t k = 0; k < 50; ++k) batch.push_back({numbered(k, 200), {kLo4, old_port}});
    a.transport.send(batch);
    io.run_for(20ms);
  }
  EXPECT_EQ(batches, 1);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(b.port(), 0);

  std::vector<Datagram> nowhere;
  nowhere.push_back({numbered(1, 10), {kLo4, a.transport.port()}});
  b.send(nowhere);
  EXPECT_EQ(b.counters()[UdpEvent::send_dropped], 1u);

  // Reopened, it reads again; the receive callback now keeps the transport open.
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(b.is_open());
  std::vector<Datagram> hello;
  hello.push_back({numbered(9, 64), {kLo4, a.transport.port()}});
  b.send(hello);
  run_until(io, [&] { return !a.got.empty(); });
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(matches(a.got[0].packet, 9, 64));
  EXPECT_EQ(a.got[0].from.port, b.port());
}

TEST(UdpTransport, DatagramsOfTheOtherFamilyGoThroughTheirOwnSocket) {
  asio::io_context io;
  Node a(io, true), b(io, true);
  ASSERT_TRUE(a.transport.open());
  ASSERT_TRUE(b.transport.open());
  if (!a.transport.has_ipv6()) GTEST_SKIP() << "no IPv6 on this host";
  std::vector<Datagram> batch;
  for (uint32_t i = 0; i < 30; ++i) {
    batch.push_back({numbered(i, 500), {i % 3 ? kLo4 : lo6(), b.transport.port()}});
  }
  a.transport.send(batch);
  run_until(io, [&] { return b.got.size() == 30; });
  ASSERT_EQ(b.got.size(), 30u);
  for (const Kept& r : b.got) {
    uint32_t s;
    std::memcpy(&s, r.packet.data(), 4);
    EXPECT_EQ(r.from, (AddrPort{s % 3 ? kLo4 : lo6(), a.transport.port()}));
  }
}

class PathCase : public ::testing::TestWithParam<bool> {};

// Topology: namespace tx (veth v0, 10.210.0.1/24) <-> namespace rx (veth v1, 10.210.0.2/24),
// both ends with MTU 1280, so 1400-byte datagrams need IP fragments. GSO cannot make
// those; the kernel refuses such batches and the datagrams must go one by one.
TEST(UdpTransportPath, DatagramsTooBigForGsoStillArrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto tx_ns = burrow::testing::NetNamespace::create("bwgso");
  auto rx_ns = burrow::testing::NetNamespace::create("bwgso");
  ASSERT_TRUE(tx_ns && rx_ns);
  ASSERT_TRUE(tx_ns->run("ip link add v0 type veth peer name v1 netns " + rx_ns->name()).ok());
  ASSERT_TRUE(tx_ns->run("ip addr add 10.210.0.1/24 dev v0 && ip link set v0 mtu 1280 up").ok());
  ASSERT_TRUE(rx_ns->run("ip addr add 10.210.0.2/24 dev v1 && ip link set v1 mtu 1280 up").ok());

  asio::io_context io;
  std::optional<Node> rx, tx;
  {
    testing::ScopedNetns in(rx_ns->name());
    ASSERT_TRUE(in.entered());
    rx.emplace(io, true);
    ASSERT_TRUE(rx->transport.open());
  }
  {
    testing::ScopedNetns in(tx_ns->name());
    ASSERT_TRUE(in.entered());
    tx.emplace(io, true);
    ASSERT_TRUE(tx->transport.open());
  }
  const AddrPort to{IpAddress::v4({10, 210, 0, 2}), rx->transport.port()};
  auto send_rounds = [&](size_t len) {
    rx->got.clear();
    for (uint32_t round = 0; round < 10; ++round) {
      std::vector<Datagram> batch;
      for (uint32_t i = 0; i < 32; ++i) batch.push_back({numbered(round * 32 + i, len), to});
      tx->transport.send(batch);
      run_until(io, [&] { return rx->got.size() == (round + 1) * 32; });
    }
    ASSERT_EQ(rx->got.size(), 320u);
    for (const Kept& r : rx->got) {
      uint32_t s;
      std::memcpy(&s, r.packet.data(), 4);
      EXPECT_TRUE(matches(r.packet, s, len)) << s;
    }
  };

  send_rounds(1200);  // fits the path: batched
  const uint64_t gso_after_fitting = tx->transport.counters()[UdpEvent::gso_messages];
  EXPECT_GT(gso_after_fitting, 0u);
  send_rounds(1400);  // does not fit: one by one, fragmented
  EXPECT_EQ(tx->transport.counters()[UdpEvent::gso_messages], gso_after_fitting);
  EXPECT_EQ(tx->transport.counters()[UdpEvent::send_dropped], 0u);
  EXPECT_EQ(tx->transport.counters()[UdpEvent::gso_refused], 1u);  // asked once, then not again
  send_rounds(1200);  // smaller batches still go segmented
  EXPECT_GT(tx->transport.counters()[UdpEvent::gso_messages], gso_after_fitting);
}

// The kernel's count of UDP datagrams dropped in `ns` for want of room in a socket's
// receive buffer, or nothing if it could not be read.
std::optional<uint64_t> udp_receive_buffer_errors(burrow::testing::NetNamespace& ns) {
  auto r = ns.run("nstat -asz UdpRcvbufErrors");
  std::istringstream lines(r.output);
  std::string name;
  uint64_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::istringstream(line) >> name >> count && name == "UdpRcvbufErrors") return count;
  }
  return std::nullopt;
}

// Topology: namespace tx (veth v0, 10.211.0.1/24) -> namespace rx (veth v1, 10.211.0.2/24).
// v0's queue is deeper than the socket's send buffer and starts shaped nearly shut
// (1 Mbit/s), so the burst fills the send buffer however this thread is scheduled; then it
// opens to 200 Mbit/s and the transport must wait for the buffer to drain. The receiver is
// a bare socket whose buffer holds the whole burst, so that it cannot drop what this
// thread is too slow to read: a datagram that does not arrive, the sender lost.
TEST_P(PathCase, FullSendBufferWaitsAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto tx_ns = burrow::testing::NetNamespace::create("bwfull");
  auto rx_ns = burrow::testing::NetNamespace::create("bwfull");
  ASSERT_TRUE(tx_ns && rx_ns);
  auto shape = [](const char* verb, const char* rate) {
    return std::string("tc qdisc ") + verb + " dev v0 root tbf burst 64kb limit 32mb rate " + rate;
  };
  ASSERT_TRUE(tx_ns->run("ip link add v0 type veth peer name v1 netns " + rx_ns->name()).ok());
  ASSERT_TRUE(tx_ns->run("ip addr add 10.211.0.1/24 dev v0 && ip link set v0 up").ok());
  ASSERT_TRUE(tx_ns->run(shape("add", "1mbit")).ok());
  ASSERT_TRUE(rx_ns->run("ip addr add 10.211.0.2/24 dev v1 && ip link set v1 up").ok());

  asio::io_context io;
  std::optional<UdpSocket> rx;
  std::optional<Node> tx;
  {
    testing::ScopedNetns in(rx_ns->name());
    ASSERT_TRUE(in.entered());
    auto s = UdpSocket::open(AF_INET, 0, GetParam());
    ASSERT_TRUE(s) << s.error().text;
    rx.emplace(std::move(*s));
  }
  const int rx_buffer = 64 << 20;  // the whole burst takes up to 14 MB of it
  ASSERT_EQ(setsockopt(rx->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rx_buffer, sizeof rx_buffer), 0);
  {
    testing::ScopedNetns in(tx_ns->name());
    ASSERT_TRUE(in.entered());
    tx.emplace(io, GetParam());
    ASSERT_TRUE(tx->transport.open());
  }
  const AddrPort to{IpAddress::v4({10, 211, 0, 2}), rx->port()};
  constexpr uint32_t kCount = 6000;  // 6 MB: more than the 4 MiB send buffer holds
  for (uint32_t sent = 0; sent < kCount;) {
    std::vector<Datagram> batch;
    for (int i = 0; i < 500; ++i, ++sent) batch.push_back({numbered(sent, 1000), to});
    tx->transport.send(batch);
  }
  EXPECT_GT(tx->transport.counters()[UdpEvent::backlogged], 0u) << "the send buffer never filled";
  ASSERT_TRUE(tx_ns->run(shape("change", "200mbit")).ok());

  std::vector<Kept> got;
  UdpCounters rx_counters;
  run_until(io, [&] {
    std::vector<Received> batch;
    while (rx->receive(batch, rx_counters)) {
      for (const Received& r : batch) got.push_back({Packet::copy_of(r.bytes), r.from});
      batch.clear();
    }
    return got.size() >= kCount;
  });
  EXPECT_EQ(tx->transport.counters()[UdpEvent::backlog_dropped], 0u);
  EXPECT_EQ(tx->transport.counters()[UdpEvent::send_dropped], 0u);
  EXPECT_EQ(tx->transport.counters()[UdpEvent::datagrams_sent], kCount);
  EXPECT_EQ(udp_receive_buffer_errors(*rx_ns), 0u) << "the receiving socket overflowed";
  ASSERT_EQ(got.size(), kCount);
  // The transport keeps its order, but the kernel may reorder a flow across CPUs, so
  // only completeness is checked.
  std::vector<int> seen(kCount);
  for (const Kept& r : got) {
    uint32_t s;
    std::memcpy(&s, r.packet.data(), 4);
    ASSERT_LT(s, kCount);
    ASSERT_TRUE(matches(r.packet, s, 1000)) << s;
    ++seen[s];
  }
  EXPECT_EQ(seen, std::vector<int>(kCount, 1));
}

INSTANTIATE_TEST_SUITE_P(Paths, PathCase, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

// Received datagrams stay where they came while their buffer is held, whatever is received
// after them; a buffer let go of is used again.
TEST(UdpSocket, DatagramsStayWhileTheirBufferIsHeld) {
  auto rx = UdpSocket::open(AF_INET, 0, true);
  auto tx = UdpSocket::open(AF_INET, 0, true);
  ASSERT_TRUE(rx && tx);
  UdpCounters counters;
  // Sends `count` datagrams numbered from `first` and receives them, in one call or more.
  auto round = [&](uint32_t first, uint32_t count, std::vector<Received>& got) {
    std::vector<Datagram> batch;
    for (uint32_t i = 0; i < count; ++i)
      batch.push_back({numbered(first + i, 1200), {kLo4, rx->port()}});
    EXPECT_EQ(tx->send(batch, counters), count);
    std::vector<std::shared_ptr<const void>> buffers;
    for (int tries = 0; got.size() < count && tries < 1000; ++tries) {
      if (auto b = rx->receive(got, counters)) {
        buffers.push_back(std::move(b));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return buffers;
  };
  std::vector<Received> first, second, third;
  const auto held = round(0, 40, first);
  ASSERT_EQ(first.size(), 40u);
  const void* let_go = nullptr;
  {
    const auto buffers = round(40, 40, second);
    ASSERT_EQ(second.size(), 40u);
    let_go = buffers.front().get();
    EXPECT_TRUE(std::ranges::none_of(held, [&](const auto& b) { return b.get() == let_go; }));
  }
  const auto again = round(80, 40, third);
  ASSERT_EQ(third.size(), 40u);
  EXPECT_EQ(again.front().get(), let_go);
  for (uint32_t i = 0; i < 40; ++i) {
    EXPECT_TRUE(matches(Packet::copy_of(first[i].bytes), i, 1200)) << i;
    EXPECT_TRUE(matches(Packet::copy_of(third[i].bytes), 80 + i, 1200)) << i;
  }
}

TEST(UdpSocket, MarkIsSetAndCleared) {
  if (geteuid() != 0) GTEST_SKIP() << "marking needs CAP_NET_ADMIN";
  auto s = UdpSocket::open(AF_INET, 0, true);
  ASSERT_TRUE(s);
  auto mark_of = [&] {
    uint32_t m = 0;
    socklen_t len = sizeof m;
    getsockopt(s->fd(), SOL_SOCKET, SO_MARK, &m, &len);
    return m;
  };
  ASSERT_TRUE(s->set_mark(0x51820));
  EXPECT_EQ(mark_of(), 0x51820u);
  ASSERT_TRUE(s->set_mark(0));
  EXPECT_EQ(mark_of(), 0u);
}

}  // namespace
}  // namespace burrow::tunnel
