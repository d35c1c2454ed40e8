#pragma once
// Test fixture: a bulk transfer both ways between one TcpLayer and a small test-only peer
// that opens the connection actively, through impaired paths (loss, duplication,
// reordering, delay) on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "lib/base/packet_device.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "tests/support/impairment.hpp"

namespace burrow::net::testing {

using namespace std::chrono_literals;
using burrow::testing::Impairment;
using burrow::testing::ImpairmentConfig;

inline const IpAddress kUs = IpAddress::v4({10, 9, 0, 1});
inline const IpAddress kPeer = IpAddress::v4({10, 9, 0, 2});
inline constexpr uint16_t kPort = 443;
inline constexpr uint16_t kPeerPort = 50000;

// Segments our layer sends go into the path towards the peer, but for those sent before
// `lost_until`: a blackout, whose losses no ACK reports and only the sender's timers find.
class PathOut final : public IpSender {
 public:
  explicit PathOut(Impairment& path, Instant& now) : path_(path), now_(now) {}
  void send(const IpAddress&, const IpAddress&, uint8_t, Packet segment) override {
    if (now_ < lost_until) {
      ++lost;
      return;
    }
    path_.push(std::move(segment), now_);
  }
  size_t mtu() const override { return kTunnelMtu; }

  Instant lost_until{};
  size_t lost = 0;

 private:
  Impairment& path_;
  Instant& now_;
};

// The far end: an active opener with SACK and timestamps, a go-back-N sender with a fixed
// timeout, and a receiver that ACKs every segment with SACK blocks for what it holds.
class ModelPeer {
 public:
  ModelPeer(Impairment& path, std::vector<uint8_t> data) : path_(path), data_(std::move(data)) {}

  void open(Instant now) {
    TcpOptions o;
    o.mss = 1460;
    o.window_scale = 7;
    o.sack_permitted = true;
    o.timestamps = TcpTimestamps{tsval(now), 0};
    emit(kTcpSyn, iss_, Seq(0), o, {}, now);
    snd_una_ = iss_;
    snd_nxt_ = iss_ + 1;
    rto_at_ = now + 1s;
  }

  void on_segment(const TcpSegment& seg, Instant now) {
    ASSERT_FALSE(seg.has(kTcpRst)) << "the layer reset the connection";
    if (seg.options.timestamps) ts_recent_ = seg.options.timestamps->value;
    if (seg.has(kTcpSyn)) {
      rcv_nxt_ = seg.seq + 1;
      shift_ = seg.options.window_scale.value_or(0);
      established_ = true;
    }
    if (seg.has(kTcpAck) && seq_gt(seg.ack, snd_una_)) {
      snd_una_ = seg.ack;
      rto_at_ = snd_una_ == snd_nxt_ ? kNever : now + kRto;
    }
    window_ = uint32_t(seg.window) << (seg.has(kTcpSyn) ? 0 : shift_);
    take_data(seg);
    ack(now);
  }

  void on_timer(Instant now) {
    if (rto_at_ > now) return;
    if (!established_) {
      open(now);
      return;
    }
    if (fin_sent_ && seq_len(iss_ + 1, snd_una_) == data_.size()) {
      emit(kTcpFin | kTcpAck, snd_una_, rcv_nxt_, options(now), {}, now);  // FIN again
    } else {
      snd_nxt_ = snd_una_;  // go back N
      fin_sent_ = false;
      if (window_ == 0) send_piece(1, now);  // probe a closed window
    }
    rto_at_ = now + kRto;
  }

  void pump(Instant now) {
    if (!established_) return;
    for (;;) {
      const uint32_t flight = seq_len(snd_una_, snd_nxt_);
      const uint32_t limit = std::min<uint32_t>(window_, 40 * kPayload);
      const size_t offset = seq_len(iss_ + 1, snd_nxt_);
      if (offset >= data_.size() || flight + kPayload > limit) {
        if (offset == data_.size() && !fin_sent_ && close_after_data_ && flight == 0) {
          emit(kTcpFin | kTcpAck, snd_nxt_, rcv_nxt_, options(now), {}, now);
          snd_nxt_ += 1;
          fin_sent_ = true;
        }
        break;
      }
      send_piece(kPayload, now);
    }
    if (snd_una_ != snd_nxt_ && rto_at_ == kNever) rto_at_ = now + kRto;
  }

  Instant deadline() const { return rto_at_; }
  const std::vector<uint8_t>& received() const { return received_; }
  bool fin_received() const { return fin_received_; }
  void close_after_data() { close_after_data_ = true; }

 private:
  static constexpr uint32_t kPayload = 1380 - 12;  // the layer's MSS less timestamps
  static constexpr Duration kRto = 300ms;

  uint32_t tsval(Instant now) const {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }
  TcpOptions options(Instant now) const {
    TcpOptions o;
    o.timestamps = TcpTimestamps{tsval(now), ts_recent_};
    return o;
  }

  void send_piece(uint32_t max, Instant now) {
    const size_t offset = seq_len(iss_ + 1, snd_nxt_);
    if (offset >= data_.size()) return;
    const size_t n = std::min<size_t>(max, data_.size() - offset);
    emit(kTcpAck, snd_nxt_, rcv_nxt_, options(now), Bytes(data_).subspan(offset, n), now);
    snd_nxt_ += uint32_t(n);
  }

  void take_data(const TcpSegment& seg) {
    Seq seq = seg.seq + (seg.has(kTcpSyn) ? 1 : 0);
    if (!seg.payload.empty()) {
      const int32_t at = seq_diff(seq, rcv_nxt_);
      if (at >= 0) {
        ooo_.emplace(uint32_t(at) + delivered_,
                     std::vector<uint8_t>(seg.payload.begin(), seg.payload.end()));
      } else if (size_t(-at) < seg.payload.size()) {
        ooo_.emplace(delivered_, std::vector<uint8_t>(seg.payload.begin() - at, seg.payload.end()));
      }
      // Deliver what has become contiguous.
      for (auto it = ooo_.begin(); it != ooo_.end() && it->first <= delivered_;) {
        const size_t end = it->first + it->second.size();
        if (end > delivered_) {
          received_.insert(received_.end(), it->second.end() - long(end - delivered_),
                           it->second.end());
          rcv_nxt_ += uint32_t(end - delivered_);
          delivered_ = end;
        }
        it = ooo_.erase(it);
      }
    }
    if (seg.has(kTcpFin) && seg.seq + uint32_t(seg.payload.size()) == rcv_nxt_) {
      rcv_nxt_ += 1;
      fin_received_ = true;
    }
  }

  void ack(Instant now) {
    TcpOptions o = options(now);
    // Up to three SACK blocks for the ranges held beyond the hole.
    for (auto it = ooo_.begin(); it != ooo_.end() && o.sack_count < 3; ++it) {
      const Seq left = rcv_nxt_ + uint32_t(it->first - delivered_);
      const SackBlock b{left, left + uint32_t(it->second.size())};
      if (o.sack_count > 0 && o.sack[o.sack_count - 1].right == b.left) {
        o.sack[o.sack_count - 1].right = b.right;
      } else {
        o.sack[o.sack_count++] = b;
      }
    }
    emit(kTcpAck, snd_nxt_, rcv_nxt_, o, {}, now);
  }

  void emit(uint8_t flags, Seq seq, Seq ack, const TcpOptions& o, Bytes payload, Instant now) {
    path_.push(
        build_tcp_segment({kPeerPort, kPort, seq, ack, flags, 65535}, o, payload, {}, kPeer, kUs),
        now);
  }

  Impairment& path_;
  std::vector<uint8_t> data_;
  Seq iss_{0xffffffff - 100000};  // the peer's numbers wrap early in the transfer
  Seq snd_una_, snd_nxt_, rcv_nxt_;
  uint32_t window_ = 0;
  uint8_t shift_ = 0;
  uint32_t ts_recent_ = 0;
  bool established_ = false;
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool close_after_data_ = false;
  Instant rto_at_ = kNever;
  size_t delivered_ = 0;
  std::map<size_t, std::vector<uint8_t>> ooo_;  // by stream offset
  std::vector<uint8_t> received_;
};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  SeededRandom r(seed);
  r.fill(v);
  return v;
}

// The two applications of a bulk transfer: ours writes `bytes` and reads as many, the
// peer's sends them and closes; once ours has read them all and written its own, it
// closes too. run() turns the clock until every byte arrived both ways, and the path is
// empty, or fails the test.
class BulkTransfer {
 public:
  BulkTransfer(const ImpairmentConfig& to_peer_path, const ImpairmentConfig& to_us_path,
               TcpConfig config, size_t bytes)
      : to_peer(to_peer_path),
        to_us(to_us_path),
        out(to_peer, now),
        layer(
            out, random, [](const IpAddress& a) { return a == kUs; }, [this] { return now; },
            config),
        ours(random_bytes(bytes, 1)),
        theirs(random_bytes(bytes, 2)),
        peer(to_us, theirs) {
    listener = *layer.listen(kUs, kPort);
    peer.close_after_data();
    peer.open(now);
  }
  BulkTransfer(const BulkTransfer&) = delete;
  BulkTransfer& operator=(const BulkTransfer&) = delete;

  // `each_turn` runs after every turn that did not finish the transfer.
  void run(const std::function<void()>& each_turn = {}) {
    const Instant start = now;
    for (int step = 0; step < 5'000'000; ++step) {
      while (auto p = to_us.pop(now)) tcp->receive({kPeer, kUs, kProtoTcp, 64, 0}, p->bytes(), now);
      while (auto p = to_peer.pop(now)) {
        auto seg = parse_tcp(p->bytes(), kUs, kPeer);
        ASSERT_TRUE(seg);
        peer.on_segment(*seg, now);
      }
      if (tcp->next_deadline() <= now) tcp->on_timer(now);
      peer.on_timer(now);
      ASSERT_NO_FATAL_FAILURE(application());
      peer.pump(now);
      if (closed && peer.fin_received() && peer.received().size() == ours.size() &&
          to_peer.size() == 0 && to_us.size() == 0) {
        return;
      }
      if (each_turn) {
        ASSERT_NO_FATAL_FAILURE(each_turn());
      }
      const Instant next = std::min({tcp->next_deadline(), peer.deadline(),
                                     to_us.next_release_time(), to_peer.next_release_time()});
      ASSERT_NE(next, kNever) << "both ends wait for nothing: the transfer stalled";
      now = std::max(now, next);
      ASSERT_LT(now, start + 10min) << "no progress in ten simulated minutes";
    }
    FAIL() << "the transfer did not end";
  }

  void expect_delivered() const {
    EXPECT_EQ(got.size(), theirs.size());
    EXPECT_TRUE(got == theirs) << "the bytes from the peer arrived changed";
    EXPECT_EQ(peer.received().size(), ours.size());
    EXPECT_TRUE(peer.received() == ours) << "the bytes to the peer arrived changed";
    EXPECT_TRUE(peer.fin_received());
  }

  Instant now = Instant{} + 1h;
  Impairment to_peer;
  Impairment to_us;
  PathOut out;
  SeededRandom random{3};
  TcpLayer layer;
  TcpLayer* tcp = &layer;  // where the peer's segments go, and whose timers run
  std::shared_ptr<TcpListener> listener;
  const std::vector<uint8_t> ours;
  const std::vector<uint8_t> theirs;
  ModelPeer peer;
  std::shared_ptr<TcpConnection> conn;
  std::vector<uint8_t> got;
  size_t written = 0;
  bool closed = false;

 private:
  void application() {
    if (!conn) {
      auto a = listener->try_accept();
      if (a && *a) conn = *a;
    }
    if (!conn || closed) return;
    while (written < ours.size()) {
      auto w =
          conn->write(Bytes(ours).subspan(written, std::min<size_t>(32768, ours.size() - written)));
      ASSERT_TRUE(w) << w.error().text;
      if (w->kind != IoResult::Kind::bytes) break;
      written += w->bytes;
    }
    for (;;) {
      auto r = conn->read(buf_);
      ASSERT_TRUE(r) << r.error().text;
      if (r->kind != IoResult::Kind::bytes) break;
      got.insert(got.end(), buf_.begin(), buf_.begin() + long(r->bytes));
    }
    if (written == ours.size() && got.size() == theirs.size()) {
      conn->close();
      closed = true;
    }
  }

  std::vector<uint8_t> buf_ = std::vector<uint8_t>(32768);
};

}  // namespace burrow::net::testing
