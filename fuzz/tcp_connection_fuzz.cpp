#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/wire/checksum.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

// TCP segments from the tunnel against a connection in each state. The input first names a
// state and the options of the peer's SYN; correct segments bring a connection there (SYN-
// RECEIVED, ESTABLISHED, CLOSE-WAIT, LAST-ACK, FIN-WAIT-1, FIN-WAIT-2, CLOSING, TIME-WAIT,
// or ESTABLISHED with data in flight). The rest is a script: segments whose sequence and
// acknowledgment numbers are offsets from where the connection stands, so that mutations
// stay near the window, with raw option bytes; whole segments of raw bytes; the
// application reading, writing and closing; ICMP errors quoting what the layer sent; time
// passing. What must hold: every segment the layer sends parses and fits the MTU, and no
// timer asks to be run in the past. And the bytes are right both ways, however segments
// overlap, repeat or go missing: each byte either side sends is a function of its place in
// its stream, so what the application reads, and what the layer sends or sends again, is
// checked byte by byte.
namespace {

using namespace burrow;
using namespace burrow::net;
using namespace std::chrono_literals;
using burrow::fuzz::FuzzInput;

// The byte at each place of either stream: the peer's by sequence number, ours by offset.
uint8_t peer_byte(Seq seq) {
  return uint8_t(seq.value ^ seq.value >> 8 ^ seq.value >> 16);
}
uint8_t our_byte(uint32_t offset) {
  return uint8_t(offset * 13 + (offset >> 9));
}

constexpr uint16_t kPort = 80;
constexpr uint16_t kPeerPort = 40000;
constexpr size_t kMtu = 1420;

class CapturingIp final : public IpSender {
 public:
  void send(const IpAddress& src, const IpAddress& dst, uint8_t protocol, Packet p) override {
    auto seg = parse_tcp(p.bytes(), src, dst);
    if (protocol != kProtoTcp || !seg || p.size() + (src.is4() ? 20 : 40) > kMtu) {
      __builtin_trap();
    }
    if (seg->dst_port == kPeerPort && seg->src_port == kPort) {
      const Seq end = seg->seq + seg->seq_len();
      if (!highest || seq_gt(end, *highest)) highest = end;
      if (seg->options.timestamps) tsval = seg->options.timestamps->value;
      check_payload(*seg);
    }
    sent.emplace_back(p.bytes().begin(), p.bytes().end());
    if (sent.size() > 32) sent.pop_front();
  }
  size_t mtu() const override { return kMtu; }

  // Our stream to the peer: from the first SYN-ACK on, every byte sent must be the one
  // our_byte() puts at its offset. A SYN-ACK from another ISS on the same ports ends the
  // check, as does a second connection accepted on them.
  void check_payload(const TcpSegment& seg) {
    if (seg.has(kTcpSyn)) {
      if (!iss) iss = seg.seq;
      if (seg.seq != *iss) checking = false;
      return;
    }
    if (!iss || !checking) return;
    const uint32_t offset = seq_len(*iss + 1, seg.seq);
    for (size_t i = 0; i < seg.payload.size(); ++i) {
      if (seg.payload[i] != our_byte(uint32_t(offset + i))) __builtin_trap();
    }
  }

  std::optional<Seq> iss;  // of the first SYN-ACK to the peer's port
  bool checking = true;
  std::deque<std::vector<uint8_t>> sent;
  std::optional<Seq> highest;  // the end of what the layer sent the peer
  uint32_t tsval = 0;
};

enum Op : uint8_t {
  kSegment,
  kRawSegment,
  kRead,
  kWrite,
  kClose,
  kShutdown,
  kAbort,
  kIcmp,
  kTime,
  kOpCount
};

enum Target : uint8_t {
  kListen,
  kSynReceived,
  kEstablished,
  kCloseWait,
  kLastAck,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kInFlight,
  kTargetCount
};

constexpr std::chrono::milliseconds kSteps[] = {1ms, 10ms, 200ms, 1s, 3s, 30s, 61s, 130s};

struct Script {
  SeededRandom random{1};
  CapturingIp ip;
  Instant now = Instant() + 1000s;
  bool v6 = false;
  IpAddress local = IpAddress::v4({10, 0, 0, 1});
  IpAddress peer = IpAddress::v4({10, 0, 0, 2});
  TcpLayer layer{ip, random, [this](const IpAddress& a) { return a == local; },
                 [this] { return now; }};
  std::shared_ptr<TcpListener> listener = *layer.listen(std::nullopt, kPort);
  std::vector<std::shared_ptr<TcpConnection>> connections;
  Seq peer_next{1000};  // the peer's next sequence number
  bool timestamps = false;
  // The connection on the peer's port whose streams are checked, how much the application
  // wrote to it, and how much it read. Reads are checked only when the connection came
  // from the SYN at 1000 and no raw segment could have brought bytes of its own.
  TcpConnection* main = nullptr;
  uint32_t written = 0;
  uint32_t read_so_far = 0;
  bool check_reads = false;

  explicit Script(FuzzInput& in) {
    const uint8_t target = in.u8() % kTargetCount;
    const uint8_t syn_options = in.u8();
    if (syn_options & 0x10) {
      v6 = true;
      local = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
      peer = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    }
    if (target == kListen) return;
    TcpOptions o;
    if (syn_options & 1) o.mss = uint16_t(536 + (syn_options >> 5) * 128);
    if (syn_options & 2) o.window_scale = 7;
    o.sack_permitted = syn_options & 4;
    timestamps = syn_options & 8;
    segment(kTcpSyn, peer_next, Seq(0), 65535, o, {});
    peer_next += 1;
    if (target == kSynReceived) return;
    now += 10ms;
    segment(kTcpAck, peer_next, ours(), 65535, {}, {});
    accept();
    if (!main) return;
    check_reads = true;
    TcpConnection& c = *main;
    switch (target) {
      case kCloseWait:
      case kLastAck:
        segment(kTcpAck | kTcpFin, peer_next, ours(), 65535, {}, {});
        peer_next += 1;
        if (target == kLastAck) c.close();
        break;
      case kFinWait1:
      case kFinWait2:
      case kClosing:
      case kTimeWait:
        c.close();
        if (target == kFinWait2 || target == kTimeWait) {
          segment(kTcpAck, peer_next, ours(), 65535, {}, {});
        }
        if (target == kClosing || target == kTimeWait) {
          // In CLOSING the peer's FIN crosses ours: it acknowledges all but our FIN.
          segment(kTcpAck | kTcpFin, peer_next, target == kClosing ? ours() - 1 : ours(), 65535, {},
                  {});
          peer_next += 1;
        }
        break;
      case kInFlight:
        write(c, 6000);
        segment(kTcpAck, peer_next + 1000, ours() - 3000, 65535, {}, stream(peer_next + 1000, 100));
        segment(kTcpAck, peer_next, ours() - 3000, 65535, {}, stream(peer_next, 100));
        peer_next += 100;
        break;
      default:
        break;
    }
  }

  Seq ours() const { return ip.highest.value_or(Seq(0)); }
  static std::vector<uint8_t> stream(Seq seq, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = peer_byte(seq + uint32_t(i));
    return bytes;
  }
  void write(TcpConnection& c, size_t n) {
    if (&c != main) {
      (void)c.write(std::vector<uint8_t>(n, 'w'));
      return;
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = our_byte(written + uint32_t(i));
    auto r = c.write(bytes);
    if (r && r->kind == IoResult::Kind::bytes) written += uint32_t(r->bytes);
  }
  void read(TcpConnection& c, size_t n) {
    uint8_t buf[4096];
    auto r = c.read(std::span(buf, std::min(n, sizeof(buf))));
    if (!r || r->kind != IoResult::Kind::bytes) return;
    if (r->bytes > sizeof(buf)) __builtin_trap();
    if (&c != main || !check_reads) return;
    for (size_t i = 0; i < r->bytes; ++i) {
      if (buf[i] != peer_byte(Seq(1001 + read_so_far + uint32_t(i)))) __builtin_trap();
    }
    read_so_far += uint32_t(r->bytes);
  }
  uint32_t tsval() const {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }

  // A segment from the peer with the given options, timestamps added once agreed.
  void segment(uint8_t flags, Seq seq, Seq ack, uint16_t window, TcpOptions o, Bytes payload) {
    if (timestamps) o.timestamps = TcpTimestamps{tsval(), ip.tsval};
    Packet p =
        build_tcp_segment({kPeerPort, kPort, seq, ack, flags, window}, o, payload, {}, peer, local);
    layer.receive({peer, local, kProtoTcp, 64, 0}, p.bytes(), now);
  }

  // A segment of the script's making: header fields, the agreed timestamps if the script
  // wants them, then raw option bytes.
  void scripted_segment(FuzzInput& in) {
    const uint8_t flags = in.u8();
    const Seq seq = peer_next + uint32_t(int32_t(int16_t(in.u16())));
    const Seq ack = ours() + uint32_t(int32_t(int16_t(in.u16())));
    const uint16_t window = in.u16();
    std::array<uint8_t, kTcpMaxOptionsSize> options{};
    size_t options_size = 0;
    if (timestamps && (in.u8() & 1)) {
      const uint8_t nop_nop_ts[] = {1, 1, 8, 10};
      std::copy_n(nop_nop_ts, 4, options.begin());
      store_be32(&options[4], tsval());
      store_be32(&options[8], ip.tsval);
      options_size = 12;
    }
    for (uint8_t b : in.sized()) {
      if (options_size == options.size()) break;
      options[options_size++] = b;
    }
    options_size &= ~size_t(3);
    const size_t payload_size = in.u16() % 3000;
    std::vector<uint8_t> seg(kTcpHeaderSize + options_size);
    store_be16(&seg[0], kPeerPort);
    store_be16(&seg[2], kPort);
    store_be32(&seg[4], seq.value);
    store_be32(&seg[8], ack.value);
    seg[12] = uint8_t((kTcpHeaderSize + options_size) / 4 << 4);
    seg[13] = flags;
    store_be16(&seg[14], window);
    std::copy_n(options.begin(), options_size, seg.begin() + kTcpHeaderSize);
    const std::vector<uint8_t> payload = stream(seq, payload_size);
    seg.insert(seg.end(), payload.begin(), payload.end());
    deliver(seg);
    if (seq == peer_next) {
      peer_next +=
          uint32_t(payload_size) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
    }
  }

  // The script's bytes as a whole segment, header and all; only the checksum is made
  // right, so that the bytes reach more than the checksum test.
  void raw_segment(FuzzInput& in) {
    check_reads = false;
    Bytes bytes = in.sized(true);
    std::vector<uint8_t> seg(bytes.begin(), bytes.end());
    deliver(seg);
  }

  void deliver(std::vector<uint8_t>& seg) {
    if (seg.size() >= kTcpHeaderSize) {
      seg[16] = seg[17] = 0;
      const uint32_t sum = pseudo_header_sum(peer, local, kProtoTcp, uint32_t(seg.size()));
      store_be16(&seg[16], checksum_finish(checksum_add(seg, sum)));
    }
    layer.receive({peer, local, kProtoTcp, 64, 0}, seg, now);
  }

  // An ICMP error that quotes one of the segments the layer sent, perhaps changed.
  void icmp_error(FuzzInput& in) {
    if (ip.sent.empty()) return;
    std::vector<uint8_t> quoted = ip.sent[in.u8() % ip.sent.size()];
    quoted.resize(std::min<size_t>(quoted.size(), 8 + in.u8() % 32));
    if (!quoted.empty()) quoted[in.u8() % quoted.size()] ^= in.u8();
    IcmpError e;
    e.kind = IcmpError::Kind(in.u8() % 5);
    e.type = in.u8();
    e.code = in.u8();
    e.mtu = in.u16();
    e.src = local;
    e.dst = peer;
    e.protocol = kProtoTcp;
    e.transport_header = quoted;
    layer.receive_icmp_error(e, now);
  }

  void accept() {
    for (int i = 0; i < 16; ++i) {
      auto c = listener->try_accept();
      if (!c || !*c) break;
      connections.push_back(*c);
      if ((*c)->remote().port != kPeerPort) continue;
      // A later connection on the same ports writes a stream of its own, and may even
      // have started from the same ISS as the first: checking our stream ends there.
      if (main) {
        ip.checking = false;
      } else {
        main = c->get();
      }
    }
  }

  void advance(Duration d) {
    const Instant end = now + d;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      const Instant next = layer.next_deadline();
      if (next > end) break;
      now = std::max(now, next);
      layer.on_timer(now);
      if (layer.next_deadline() <= now) __builtin_trap();  // a caller would spin
    }
    now = end;
  }

  void run(FuzzInput& in) {
    for (int steps = 0; steps < 256 && !in.empty(); ++steps) {
      const uint8_t op = in.u8();
      TcpConnection* c =
          connections.empty() ? nullptr : connections[(op >> 4) % connections.size()].get();
      switch (op % kOpCount) {
        case kSegment:
          scripted_segment(in);
          accept();
          break;
        case kRawSegment:
          raw_segment(in);
          accept();
          break;
        case kRead:
          if (c) read(*c, 1 + in.u8() * 16);
          break;
        case kWrite:
          if (c) write(*c, in.u16() % 20000);
          break;
        case kClose:
          if (c) c->close();
          break;
        case kShutdown:
          if (c) c->shutdown_write();
          break;
        case kAbort:
          if (c) c->abort();
          break;
        case kIcmp:
          icmp_error(in);
          break;
        case kTime:
          advance(kSteps[in.u8() % std::size(kSteps)]);
          break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Script script(in);
  script.run(in);
  return 0;
}
