#pragma once
// Test fixture: drives one TcpLayer segment by segment on a fake clock, playing the peer.
// Segments the layer sends are collected and taken one at a time with out().

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "lib/base/packet_device.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net::testing {

using namespace std::chrono_literals;

// One segment the layer sent, parsed back.
struct Sent {
  IpAddress src;
  IpAddress dst;
  std::vector<uint8_t> bytes;
  TcpSegment seg;  // views into bytes
  std::vector<uint8_t> payload() const { return {seg.payload.begin(), seg.payload.end()}; }
};

class RecordingIp final : public IpSender {
 public:
  void send(const IpAddress& src, const IpAddress& dst, uint8_t protocol, Packet segment) override {
    EXPECT_EQ(protocol, kProtoTcp);
    EXPECT_GE(segment.headroom(), Packet::kHeadroom - 16);
    EXPECT_LE(segment.size() + (src.is4() ? 20 : 40), mtu_);
    auto s = std::make_unique<Sent>();
    s->src = src;
    s->dst = dst;
    s->bytes.assign(segment.bytes().begin(), segment.bytes().end());
    auto parsed = parse_tcp(s->bytes, src, dst);
    EXPECT_TRUE(parsed) << "the layer sent a segment that does not parse";
    if (parsed) s->seg = *parsed;
    sent.push_back(std::move(s));
  }
  size_t mtu() const override { return mtu_; }

  std::deque<std::unique_ptr<Sent>> sent;
  size_t mtu_ = kTunnelMtu;
};

// Options a peer puts on its SYN.
struct PeerOptions {
  std::optional<uint16_t> mss = 1460;
  std::optional<uint8_t> window_scale = 7;
  bool sack_permitted = true;
  bool timestamps = true;
};

class TcpScript : public ::testing::Test {
 protected:
  static TcpConfig default_config() { return TcpConfig{}; }

  explicit TcpScript(TcpConfig config = default_config())
      : layer_(
            ip_, random_, [this](const IpAddress& a) { return a == local_ || a == local6_; },
            [this] { return now_; }, config) {}

  // --- the peer's side ---

  void in(uint8_t flags, Seq seq, Seq ack, uint16_t window, TcpOptions options = {},
          std::vector<uint8_t> payload = {}, uint16_t src_port = 0) {
    if (peer_ts_ && !options.timestamps) options.timestamps = TcpTimestamps{peer_tsval(), our_ts_};
    Packet p = build_tcp_segment({src_port ? src_port : peer_port_, port_, seq, ack, flags, window},
                                 options, payload, {}, peer(), local());
    tcp_->receive({peer(), local(), kProtoTcp, 64, 0}, p.bytes(), now_);
  }
  // Data from the peer at its current sequence number, acknowledging all we sent.
  void data(std::vector<uint8_t> payload, uint8_t extra_flags = 0) {
    in(kTcpAck | extra_flags, peer_seq_, our_nxt_, peer_window_, {}, payload);
    peer_seq_ += uint32_t(payload.size()) + ((extra_flags & kTcpFin) ? 1 : 0);
  }
  void ack(Seq ack_seq, TcpOptions options = {}) {
    in(kTcpAck, peer_seq_, ack_seq, peer_window_, options);
  }

  // The next segment the layer sent; fails the test when there is none.
  Sent out() {
    EXPECT_FALSE(ip_.sent.empty()) << "expected a segment from the layer";
    if (ip_.sent.empty()) return {};
    Sent s = std::move(*ip_.sent.front());
    ip_.sent.pop_front();
    s.seg.payload = Bytes(s.bytes).subspan(s.bytes.size() - s.seg.payload.size());
    if (s.seg.options.timestamps) our_ts_ = s.seg.options.timestamps->value;
    const Seq end = s.seg.seq + s.seg.seq_len();
    if (s.seg.has(kTcpSyn) || seq_gt(end, our_nxt_)) our_nxt_ = end;
    return s;
  }
  bool nothing_sent() const { return ip_.sent.empty(); }
  // The connection's state as the layer holds it: in TIME-WAIT it lives on as a record
  // while the handle is closed.
  TcpState state_of(const TcpConnection& c) const {
    return tcp_->in_time_wait(c.tuple()) ? TcpState::time_wait : c.state();
  }
  void drain() { ip_.sent.clear(); }

  // What a driver does once it has handed the layer a batch of packets: runs what fell
  // due meanwhile, such as the ACK held for the end of the batch.
  void end_batch() { advance(Duration::zero()); }

  // Runs the layer's timers up to `d` from now, each at its own deadline.
  void advance(Duration d) {
    const Instant end = now_ + d;
    for (int i = 0; i < 100000; ++i) {
      const Instant next = tcp_->next_deadline();
      if (next > end) break;
      now_ = std::max(now_, next);
      tcp_->on_timer(now_);
    }
    now_ = end;
  }

  // Completes a handshake and accepts the connection; the SYN-ACK is returned.
  std::shared_ptr<TcpConnection> open(PeerOptions o = {}, Sent* syn_ack = nullptr) {
    peer_ts_ = o.timestamps;
    TcpOptions syn;
    syn.mss = o.mss;
    syn.window_scale = o.window_scale;
    syn.sack_permitted = o.sack_permitted;
    if (o.timestamps) syn.timestamps = TcpTimestamps{peer_tsval(), 0};
    peer_shift_ = o.window_scale.value_or(0);
    in(kTcpSyn, peer_iss_, Seq(0), 65535, syn);
    Sent sa = out();
    EXPECT_EQ(sa.seg.flags, kTcpSyn | kTcpAck);
    peer_seq_ = peer_iss_ + 1;
    now_ += rtt_;
    ack(sa.seg.seq + 1);
    if (syn_ack) *syn_ack = sa;
    auto accepted = listener_->try_accept();
    EXPECT_TRUE(accepted && *accepted);
    return accepted ? *accepted : nullptr;
  }

  // Where many cases start: a connection with `bytes` queued, its first flight (of
  // `segments`) sent and taken, and a round trip passed.
  void start(size_t bytes, size_t segments, std::shared_ptr<TcpConnection>& c,
             std::vector<Sent>& flight) {
    c = open();
    ASSERT_TRUE(c->write(pattern(bytes)));
    flight.clear();
    while (!nothing_sent()) flight.push_back(out());
    ASSERT_EQ(flight.size(), segments);
    now_ += rtt_;
  }

  std::vector<uint8_t> read_all(TcpConnection& c) {
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    for (;;) {
      auto r = c.read(buf);
      if (!r || r->kind != IoResult::Kind::bytes || r->bytes == 0) break;
      all.insert(all.end(), buf, buf + r->bytes);
    }
    return all;
  }

  static std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + i / 251);
    return v;
  }

  uint32_t peer_tsval() const {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
  }
  IpAddress peer() const { return v6_ ? peer6_ : peer_; }
  IpAddress local() const { return v6_ ? local6_ : local_; }
  uint16_t peer_window() const { return peer_window_; }

  void listen(std::optional<IpAddress> address = std::nullopt) {
    auto l = layer_.listen(address, port_);
    ASSERT_TRUE(l) << l.error().text;
    listener_ = *l;
  }
  void SetUp() override { listen(); }

  const IpAddress local_ = IpAddress::v4({10, 7, 0, 1});
  const IpAddress peer_ = IpAddress::v4({10, 7, 0, 2});
  const IpAddress local6_ = *parse_ip("fd00::1");
  const IpAddress peer6_ = *parse_ip("fd00::2");
  bool v6_ = false;
  uint16_t port_ = 8080;
  uint16_t peer_port_ = 40000;

  SeededRandom random_{42};
  RecordingIp ip_;
  Instant now_ = Instant{} + 1000s;
  TcpLayer layer_;
  TcpLayer* tcp_ = &layer_;  // the one the peer's segments reach and whose timers run
  std::shared_ptr<TcpListener> listener_;

  Duration rtt_ = 10ms;
  Seq peer_iss_{1000};
  Seq peer_seq_;  // the peer's next sequence number
  Seq our_nxt_;   // the highest sequence number the layer has sent, plus one
  uint16_t peer_window_ = 65535;
  uint8_t peer_shift_ = 0;
  bool peer_ts_ = true;
  uint32_t our_ts_ = 0;  // the last TSval the layer sent, echoed by the peer
};

}  // namespace burrow::net::testing
