// One TCP connection's cost per byte on one core: the send path (segmentation, the
// scoreboard, congestion control, checksums) with a peer that ACKs every second segment,
// and the receive path (checks, the ring, ACK policy, reads of 32 KiB as a relay makes).
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/netstack/tcp/tcp_layer.hpp"

namespace burrow::net {
namespace {

using namespace std::chrono_literals;

const IpAddress kUs = IpAddress::v4({10, 0, 0, 1});
const IpAddress kPeer = IpAddress::v4({10, 0, 0, 2});

// Keeps only what the peer needs from our segments: the highest sequence number sent.
class SinkIp final : public IpSender {
 public:
  void send(const IpAddress&, const IpAddress&, uint8_t, Packet p) override {
    ++packets;
    last = std::move(p);
  }
  size_t mtu() const override { return 1420; }
  uint64_t packets = 0;
  Packet last;
};

struct Bench {
  SinkIp ip;
  SeededRandom random{1};
  Instant now = Instant{} + 1h;
  TcpLayer layer{ip, random, [](const IpAddress& a) { return a == kUs; }, [this] { return now; }};
  std::shared_ptr<TcpConnection> conn;
  Seq peer_seq{5000};
  Seq our_nxt;

  Bench() {
    auto l = *layer.listen(kUs, 80);
    TcpOptions o;
    o.mss = 1460;
    o.window_scale = 7;
    o.sack_permitted = true;
    o.timestamps = TcpTimestamps{1, 0};
    in(kTcpSyn, Seq(0), o, {});
    auto sa = *parse_tcp(ip.last.bytes(), kUs, kPeer);
    peer_seq += 1;
    our_nxt = sa.seq + 1;
    now += 1ms;
    in(kTcpAck, our_nxt, ts(), {});
    conn = *l->try_accept();
  }
  TcpOptions ts() const {
    TcpOptions o;
    o.timestamps = TcpTimestamps{2, 0};
    return o;
  }
  void in(uint8_t flags, Seq ack, const TcpOptions& o, Bytes payload) {
    Packet p =
        build_tcp_segment({40000, 80, peer_seq, ack, flags, 65535}, o, payload, {}, kPeer, kUs);
    layer.receive({kPeer, kUs, kProtoTcp, 64, 0}, p.bytes(), now);
  }
};

void BM_TcpSend(benchmark::State& state) {
  Bench b;
  std::vector<uint8_t> data(65536, 0x5a);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto w = b.conn->write(data);
    bytes += w->bytes;
    // The peer acknowledges what was sent, one ACK per two segments' worth.
    while (b.ip.packets >= 2) {
      auto s = parse_tcp(b.ip.last.bytes(), kUs, kPeer);
      b.ip.packets = 0;
      b.now += 10us;
      b.in(kTcpAck, s->seq + s->seq_len(), b.ts(), {});
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_TcpSend);

void BM_TcpReceive(benchmark::State& state) {
  Bench b;
  std::vector<uint8_t> payload(1368, 0xa5);
  std::vector<uint8_t> buf(32768);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 24; ++i) {
      b.in(kTcpAck, b.our_nxt, b.ts(), payload);
      b.peer_seq += uint32_t(payload.size());
    }
    while (true) {
      auto r = b.conn->read(buf);
      if (!r || r->kind != IoResult::Kind::bytes) break;
      bytes += r->bytes;
    }
    b.now += 10us;
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_TcpReceive);

}  // namespace
}  // namespace burrow::net

BENCHMARK_MAIN();
