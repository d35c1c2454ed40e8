// TCP loops over in-memory packets: segments put in as the WireGuard device would, what
// the stacks send taken out as it would, with the TCP of each loop and of the network
// thread listening on port 8080.

#include "src/tunnel/tcp_loops/tcp_loops.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include "lib/netstack/testing/packets.hpp"
#include "lib/netstack/wire/icmp.hpp"
#include "lib/netstack/wire/tcp_header.hpp"
#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel {
namespace {

using net::testing::Buffer;
using net::testing::ip;
using net::testing::ipv4;
using net::testing::ipv6;
using net::testing::v6_fragment;

const IpAddress kUs = ip("10.9.0.1"), kPeer = ip("10.9.0.2");
const IpAddress kUs6 = ip("fd09::1"), kPeer6 = ip("fd09::2");

Buffer syn(const IpAddress& from, const IpAddress& to, uint16_t port) {
  net::TcpOptions options;
  options.mss = 1200;
  const Packet seg = net::build_tcp_segment(
      {port, 8080, net::Seq(1000), net::Seq(0), net::kTcpSyn, 65535}, options, {}, {}, from, to);
  return {seg.bytes().begin(), seg.bytes().end()};
}

class Loops {
 public:
  explicit Loops(size_t count, const IpAddress& us = kUs) {
    net_.run([&] {
      stack_ = *net::Stack::create(us, ip("10.9.0.53"), kTunnelMtu, random_);
      runner_ = std::make_unique<StackRunner>(net_.io, *stack_);
      main_tcp_ = std::make_unique<net::TcpLayer>(
          stack_->ip_sender(), random_,
          [s = stack_.get()](const IpAddress& a) { return s->owns(a); },
          [r = runner_.get()] { return r->now_for_call(); });
      stack_->attach_tcp(main_tcp_.get());
      main_listener_ = *main_tcp_->listen({}, 8080);
      loops_ = *TcpLoops::create(*runner_, *main_tcp_, count);
      loops_->on_outbound([this] { changed([&] { ++wakes_; }); });
      loops_->on_inbound_backlog(
          [this](bool behind) { changed([&] { behind_.push_back(behind); }); });
    });
    for (size_t i = 0; i < count; ++i) {
      StackLoop& loop = loops_->loop(i);
      listeners_.push_back(
          run_on_loop(loop.context(), [&] { return *loop.tcp().listen({}, 8080); }));
    }
  }
  ~Loops() {
    for (size_t i = 0; i < listeners_.size(); ++i) {
      run_on_loop(loops_->loop(i).context(), [&] { listeners_[i].reset(); });
    }
    net_.run([&] {
      loops_.reset();
      main_listener_.reset();
      stack_->attach_tcp(nullptr);
      main_tcp_.reset();
      runner_.reset();
      stack_.reset();
    });
  }

  TcpLoops& loops() { return *loops_; }
  // The place of the network thread's own TCP in what knowing() gives.
  size_t network_place() const { return loops_->size(); }
  // From now on the network thread keeps new connections while it has room, as a gauge
  // that the test sets busy or not says.
  void keep_connections_while_idle() {
    net_.run([&] { loops_->keep_connections_while_idle(gauge_); });
  }
  void set_network_busy(bool busy) {
    net_.run([&] {  // a window of its own, at the gauge's own time
      gauge_time_ += BusyGauge::kWindow;
      gauge_.update(gauge_time_);
      cpu_ += busy ? BusyGauge::kWindow : Duration{};
      gauge_time_ += BusyGauge::kWindow;
      gauge_.update(gauge_time_);
    });
  }
  void put(const Buffer& packet, Instant now = Clock::now()) {
    net_.run([&] { loops_->put_inbound(Packet::copy_of(packet), now); });
  }
  // A turn of the network thread after what was put: the hand-over of the last batch.
  void network_turn() {
    net_.run([] {});
  }
  // Returns once the network thread has handed over what was put and each loop has taken
  // it in and sent its answers: a turn for the hand-over, then two on each loop, the
  // second after the settle the first one's packets queued.
  void settle() {
    network_turn();
    for (size_t i = 0; i < loops_->size(); ++i) {
      for (int turn = 0; turn < 2; ++turn) run_on_loop(loops_->loop(i).context(), [] {});
    }
  }
  // Takes what the loops and the main stack sent, waiting until there are `count`.
  std::vector<Buffer> take(size_t count) {
    std::vector<Buffer> out;
    for (size_t seen = 0;; seen = wakes()) {
      net_.run([&] {
        while (auto p = loops_->take_outbound())
          out.emplace_back(p->bytes().begin(), p->bytes().end());
      });
      if (out.size() >= count) return out;
      if (!wait_until([&] { return wakes_ > seen; })) return out;
    }
  }
  // The places whose TCP knows a connection from `peer`:`port`: the loops, then the
  // network thread's own.
  std::vector<size_t> knowing(const IpAddress& us, const IpAddress& peer, uint16_t port) {
    const net::FourTuple tuple{us, 8080, peer, port};
    std::vector<size_t> found;
    for (size_t i = 0; i < loops_->size(); ++i) {
      StackLoop& loop = loops_->loop(i);
      if (run_on_loop(loop.context(), [&] { return loop.tcp().knows(tuple); })) {
        found.push_back(i);
      }
    }
    if (net_.run([&] { return main_tcp_->knows(tuple); })) found.push_back(network_place());
    return found;
  }
  template <class Done>
  bool wait_until(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), done);
  }
  size_t wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  std::vector<bool> backlog_calls() {
    std::lock_guard lock(mutex_);
    return behind_;
  }
  bool wait_for_backlog_calls(size_t count) {
    return wait_until([&] { return behind_.size() >= count; });
  }

 private:
  template <class F>
  void changed(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  testing::LoopThread net_;
  SeededRandom random_{3};
  std::unique_ptr<net::Stack> stack_;
  std::unique_ptr<StackRunner> runner_;
  std::unique_ptr<net::TcpLayer> main_tcp_;
  std::shared_ptr<net::TcpListener> main_listener_;
  Duration cpu_{};  // the network thread's CPU time, as its gauge reads it
  Instant gauge_time_{};
  BusyGauge gauge_{[this] { return cpu_; }};
  std::unique_ptr<TcpLoops> loops_;
  std::vector<std::shared_ptr<net::TcpListener>> listeners_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t wakes_ = 0;
  std::vector<bool> behind_;
};

// Whatever way a SYN comes (whole, or in fragments the main stack reassembles, over IPv4
// or behind IPv6's fragment header), its connection lands on exactly one TCP, which
// answers it: a loop's, or the network thread's own while that has room. An ICMP error
// quoting that answer reaches the same TCP, which gives up the half-open connection.
void routes_every_way_to_one_tcp(bool room) {
  Loops on_v4(3), on_v6(3, kUs6);
  if (room) {
    on_v4.keep_connections_while_idle();
    on_v6.keep_connections_while_idle();
  }
  // Each SYN a burst's time after the last, so that it finds room.
  Instant now = Clock::now();
  struct Case {
    const char* name;
    bool v6;
    std::vector<Buffer> (*packets)(uint16_t port);
  };
  const Case cases[] = {
      {"a whole SYN", false,
       [](uint16_t port) {
         return std::vector<Buffer>{ipv4(kPeer, kUs, net::kProtoTcp, syn(kPeer, kUs, port))};
       }},
      {"a SYN in two fragments", false,
       [](uint16_t port) {
         const Buffer seg = syn(kPeer, kUs, port);
         const Bytes all(seg);
         return std::vector<Buffer>{
             ipv4(kPeer, kUs, net::kProtoTcp, all.first(16), {.id = port, .mf = true}),
             ipv4(kPeer, kUs, net::kProtoTcp, all.subspan(16), {.id = port, .offset = 16})};
       }},
      {"an IPv6 SYN behind a fragment header", true,
       [](uint16_t port) {
         return std::vector<Buffer>{
             ipv6(kPeer6, kUs6, 44,
                  v6_fragment(net::kProtoTcp, 0, false, port, syn(kPeer6, kUs6, port)))};
       }},
  };
  for (uint16_t port = 40000; port < 40012; ++port) {
    const Case& c = cases[port % 3];
    SCOPED_TRACE(std::string(c.name) + " from port " + std::to_string(port));
    const IpAddress& us = c.v6 ? kUs6 : kUs;
    const IpAddress& peer = c.v6 ? kPeer6 : kPeer;
    Loops& fixture = c.v6 ? on_v6 : on_v4;
    now += NetworkRoom::kBurst;
    for (const Buffer& p : c.packets(port)) fixture.put(p, now);
    const std::vector<Buffer> out = fixture.take(1);
    ASSERT_EQ(out.size(), 1u);
    const size_t ip_header = c.v6 ? 40 : 20;
    const Bytes syn_ack = Bytes(out[0]).subspan(ip_header);
    ASSERT_EQ(syn_ack[13], net::kTcpSyn | net::kTcpAck);
    const std::vector<size_t> knowing = fixture.knowing(us, peer, port);
    ASSERT_EQ(knowing.size(), 1u);
    EXPECT_EQ(knowing[0] == fixture.network_place(), room);

    // Unreachable, quoting the SYN-ACK's IP header and first eight bytes.
    const Bytes quoted = Bytes(out[0]).first(ip_header + 8);
    if (c.v6) {
      fixture.put(ipv6(kPeer6, kUs6, 58,
                       net::testing::icmp6(kPeer6, kUs6, net::icmp6::kUnreachable,
                                           net::icmp6::kCodePortUnreachable, 0, quoted)),
                  now);
    } else {
      fixture.put(ipv4(kPeer, kUs, net::kProtoIcmp,
                       net::testing::icmp4(net::icmp4::kUnreachable,
                                           net::icmp4::kCodePortUnreachable, 0, quoted)),
                  now);
    }
    EXPECT_TRUE(fixture.knowing(us, peer, port).empty());
  }
}

TEST(TcpLoops, RoutesSegmentsFragmentsAndIcmpErrorsToTheConnectionsTcp) {
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "the network thread has room" : "on loops");
    routes_every_way_to_one_tcp(room);
  }
}

// New connections stay on the network thread's own TCP while it is not busy, two at a
// time at most; the rest, and all while it is busy, go to the loops.
TEST(TcpLoops, KeepsNewConnectionsOnTheNetworkThreadOnlyWhileItHasRoom) {
  Loops fixture(2);
  fixture.keep_connections_while_idle();
  const Instant start = Clock::now();
  struct Opening {
    uint16_t port;
    Duration after;
    bool busy;
    bool on_network_thread;
  };
  const Opening openings[] = {
      {41000, {}, false, true},
      {41001, {}, false, true},
      {41002, {}, false, false},  // the third of a burst
      {41003, NetworkRoom::kBurst, true, false},
      {41004, NetworkRoom::kBurst * 2, false, true},
  };
  for (const Opening& o : openings) {
    SCOPED_TRACE("port " + std::to_string(o.port));
    fixture.set_network_busy(o.busy);
    fixture.put(ipv4(kPeer, kUs, net::kProtoTcp, syn(kPeer, kUs, o.port)), start + o.after);
    ASSERT_EQ(fixture.take(1).size(), 1u) << "its SYN-ACK";
    const std::vector<size_t> knowing = fixture.knowing(kUs, kPeer, o.port);
    ASSERT_EQ(knowing.size(), 1u);
    EXPECT_EQ(knowing[0] == fixture.network_place(), o.on_network_thread);
  }
}

// The network thread takes nothing for a while: past the mark the loops hold, and once it
// has taken the queue down they go on; nothing is dropped meanwhile.
TEST(TcpLoops, HoldsTheLoopsWhileTheNetworkThreadIsBehind) {
  Loops fixture(2);
  constexpr size_t kSyns = TcpLoops::kHoldLoopsAt + 100;
  for (size_t i = 0; i < kSyns; ++i) {
    fixture.put(ipv4(kPeer, kUs, net::kProtoTcp, syn(kPeer, kUs, uint16_t(20000 + i))));
  }
  fixture.settle();
  EXPECT_EQ(fixture.loops().outbound_queued(), kSyns);
  EXPECT_TRUE(fixture.loops().loops_held());
  EXPECT_EQ(fixture.take(kSyns).size(), kSyns);
  EXPECT_EQ(fixture.loops().outbound_queued(), 0u);
  EXPECT_FALSE(fixture.loops().loops_held());
}

// A loop that does not get to its batches: past the mark the device is told to stop
// receiving, and once the loop has caught up, to go on.
TEST(TcpLoops, TellsTheDeviceToStopReceivingWhileALoopIsBehind) {
  Loops fixture(1);
  std::latch go_on(1);
  asio::post(fixture.loops().loop(0).context(), [&] { go_on.wait(); });
  for (size_t i = 0; i < TcpLoops::kBehindAt; ++i) {
    fixture.put(ipv4(kPeer, kUs, net::kProtoTcp, syn(kPeer, kUs, uint16_t(20000 + i))));
  }
  fixture.network_turn();
  EXPECT_EQ(fixture.loops().inbound_queued(), TcpLoops::kBehindAt);
  EXPECT_EQ(fixture.backlog_calls(), std::vector<bool>{true});
  go_on.count_down();
  EXPECT_TRUE(fixture.wait_for_backlog_calls(2));
  EXPECT_EQ(fixture.backlog_calls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace burrow::tunnel
