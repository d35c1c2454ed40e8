// One TCP stream through our stack on one core, in memory: the stack sends to, or receives
// from, a minimal scripted peer that opens the connection (our TCP only listens) and then
// acknowledges or sends in order. bit/s counts payload; the time includes the peer's own
// small work per segment.
// Run: cmake --preset bench && cmake --build --preset bench && build/bench/bench/tcp_memory_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/testing/packets.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

constexpr uint16_t kPort = 80, kPeerPort = 40000;
constexpr uint8_t kPeerShift = 10;

// A stack with a listener, one connection opened by a peer that speaks just enough TCP:
// it sends in order, acknowledges every second segment, and never loses anything.
struct Pair {
  SeededRandom random{1};
  Instant now = Clock::now();
  IpAddress us = ip("10.0.0.1"), peer = ip("10.0.0.2");
  std::unique_ptr<Stack> stack = *Stack::create(us, us, kTunnelMtu, random);
  TcpLayer tcp{stack->ip_sender(), random, [this](const IpAddress& a) { return a == us; },
               [this] { return now; }};
  std::shared_ptr<TcpConnection> conn;
  Seq peer_nxt{1000}, peer_ack{0};  // the peer's SND.NXT and RCV.NXT
  Seq stack_una{0};                 // what the stack has acknowledged
  uint32_t stack_window = 0;
  uint8_t stack_shift = 0;
  int unacked = 0;
  uint64_t delivered = 0;  // payload the peer received

  Pair() {
    stack->attach_tcp(&tcp);
    auto listener = *tcp.listen(us, kPort);
    TcpOptions syn;
    syn.mss = 1380;
    syn.window_scale = kPeerShift;
    send(kTcpSyn, syn, {});
    peer_nxt = peer_nxt + 1;
    take_outbound();
    send(kTcpAck, {}, {});
    conn = *listener->try_accept();
  }
  ~Pair() { stack->attach_tcp(nullptr); }

  void send(uint8_t flags, const TcpOptions& options, Bytes payload) {
    TcpFields f{kPeerPort, kPort, peer_nxt, peer_ack, flags, uint16_t(0xffff)};
    Packet seg = build_tcp_segment(f, options, payload, {}, peer, us);
    stack->put_inbound(testing::ipv4(peer, us, kProtoTcp, seg.bytes()), now);
  }

  // Everything the stack sent: its data is taken in order, its ACKs open the window.
  void take_outbound() {
    while (auto p = stack->take_outbound()) {
      auto seg = parse_tcp(p->bytes().subspan(20), us, peer);
      if (!seg) continue;
      if (seg->has(kTcpSyn)) {
        peer_ack = seg->seq + 1;
        stack_shift = seg->options.window_scale.value_or(0);
      }
      if (seg->has(kTcpAck)) {
        stack_una = seg->ack;
        stack_window = uint32_t(seg->window) << stack_shift;
      }
      if (!seg->payload.empty() && seg->seq == peer_ack) {
        peer_ack = peer_ack + uint32_t(seg->payload.size());
        delivered += seg->payload.size();
        if (++unacked == 2) ack();
      }
    }
  }
  void ack() {
    unacked = 0;
    send(kTcpAck, {}, {});
  }
};

void BM_StackSends(benchmark::State& state) {
  Pair p;
  const Buffer chunk = testing::pattern(64 * 1024);
  for (auto _ : state) {
    while (p.conn->write(chunk).value_or(IoResult::would_block()).bytes > 0) {
    }
    p.take_outbound();
    if (p.unacked) p.ack();
    p.take_outbound();
  }
  state.SetBytesProcessed(int64_t(p.delivered));
  state.counters["bit/s"] = benchmark::Counter(double(p.delivered) * 8, benchmark::Counter::kIsRate,
                                               benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_StackSends)->UseRealTime();

void BM_StackReceives(benchmark::State& state) {
  Pair p;
  const Buffer payload = testing::pattern(p.conn->send_mss());
  std::vector<uint8_t> sink(256 * 1024);
  uint64_t read = 0;
  for (auto _ : state) {
    // A window's worth of segments, as the stack's last ACK allows.
    while (seq_len(p.stack_una, p.peer_nxt) + payload.size() <= p.stack_window) {
      p.send(kTcpAck, {}, payload);
      p.peer_nxt = p.peer_nxt + uint32_t(payload.size());
      p.take_outbound();
    }
    for (;;) {
      auto r = p.conn->read(sink);
      if (!r || r->kind != IoResult::Kind::bytes || r->bytes == 0) break;
      read += r->bytes;
    }
    p.take_outbound();
  }
  state.SetBytesProcessed(int64_t(read));
  state.counters["bit/s"] = benchmark::Counter(double(read) * 8, benchmark::Counter::kIsRate,
                                               benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_StackReceives)->UseRealTime();

}  // namespace
}  // namespace burrow::net

BENCHMARK_MAIN();
