#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/device_test_fixture.hpp"
#include "lib/wireguard/inner_packet.hpp"

// WireGuard datagrams from the far side, as our device receives them. Our device is the
// initiator, configured much as the program configures it (one peer with its endpoint and
// a keepalive every 5 seconds; an IPv6 address is allowed besides the IPv4 one), and a real
// responder device answers it. The input is a script that decides which of the responder's
// datagrams reach us and how (mutated, replayed, from another address), what both sides
// send, and how much time passes, so that the mutations meet every state of a session:
// nothing yet, an initiation out, a cookie held, a session up, a rekey under way, keys old,
// expired, wiped.
//
// A mutated handshake message may get its mac1 made right again (anyone who knows our
// public key can), so that it reaches the handshake itself. What must hold whatever
// arrives: every packet our device lets out is a whole IP packet from an address it allows
// for the responder, and one the responder really sent, never more often than it was sent
// (no forgery, no replay); and no timer asks to be run in the past.
namespace {

using namespace burrow;
using namespace burrow::wg;
using namespace std::chrono_literals;
using burrow::fuzz::FuzzInput;
using wg::testing::Node;

const IpAddress kServerTunnel6 = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
const IpAddress kOurTunnel6 = IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
constexpr size_t kMaxQueued = 64;

enum Op : uint8_t {
  kWeSend,       // an IP packet from our stack to the server
  kServerSends,  // an IP packet of the script's bytes from the server's side to us
  kToServer,     // everything we sent reaches the server
  kToUs,         // the server's next datagram reaches us, perhaps mutated, perhaps to be
                 // opened later, as the program opens large batches on another thread
  kReplay,       // one the server sent earlier reaches us again
  kCookieReply,  // the server answers our last initiation with a cookie reply
  kRaw,          // the script's bytes reach us as a datagram
  kLoseOne,      // the server's next datagram is lost
  kTimePasses,   // timers of both sides run
  kRestart,      // our device goes down and up again
  kOpCount
};

constexpr std::chrono::milliseconds kSteps[] = {10ms, 100ms, 1s,   5s,   10s,  15s,
                                                30s,  90s,   121s, 125s, 181s, 541s};

struct Script {
  Instant now = Instant() + 1h;
  Node us{1, {IpAddress::v4({192, 0, 2, 1}), 40000}, IpAddress::v4({10, 0, 0, 1})};
  Node server{2, {IpAddress::v4({192, 0, 2, 2}), 51820}, IpAddress::v4({10, 0, 0, 2})};
  std::deque<Packet> to_us;
  std::deque<Packet> seen_from_server;  // for replays
  std::deque<Inbound> opening;          // data messages out to be opened
  std::optional<Packet> last_initiation;
  CookieSender server_macs;      // mac1 as the server computes it for what it sends us
  CookieChecker server_cookies;  // the server's cookie replies
  // The inner packets the server sent us, and those our device let out, with counts.
  std::map<std::vector<uint8_t>, int> server_sent, let_out;

  Script() {
    ParsedConfig ours;
    ours.ops.push_back(op::PrivateKey{us.private_key});
    ours.ops.push_back(op::PeerSelect{server.public_key});
    ours.ops.push_back(op::PeerAllowedIp{IpPrefix{server.tunnel, 32}});
    ours.ops.push_back(op::PeerAllowedIp{IpPrefix{kServerTunnel6, 128}});
    ours.ops.push_back(op::PeerEndpoint{server.address});
    ours.ops.push_back(op::PeerPersistentKeepalive{5});
    ParsedConfig theirs;
    theirs.ops.push_back(op::PrivateKey{server.private_key});
    theirs.ops.push_back(op::PeerSelect{us.public_key});
    theirs.ops.push_back(op::PeerAllowedIp{IpPrefix{us.tunnel, 32}});
    theirs.ops.push_back(op::PeerAllowedIp{IpPrefix{kOurTunnel6, 128}});
    if (!us.device.apply(ours, now) || !server.device.apply(theirs, now)) __builtin_trap();
    server_macs.set_peer_public_key(us.public_key);
    server_cookies.set_public_key(server.public_key);
    us.device.up(now);
    server.device.up(now);
  }

  AddrPort source(uint8_t choice) const {
    switch (choice % 4) {
      case 1:
        return {IpAddress::v4({198, 51, 100, 7}), 51820};
      case 2:
        return {IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 51820};
      case 3:
        return {server.address.addr, 1};
      default:
        return server.address;
    }
  }

  void run(FuzzInput& in) {
    for (int steps = 0; steps < 256 && !in.empty(); ++steps) {
      switch (in.u8() % kOpCount) {
        case kWeSend: {
          const bool six = in.u8() & 1;
          Packet p = wg::testing::ip_packet(us.tunnel, server.tunnel, steps, 20 + in.u8() * 4);
          if (six) p = ip6_packet(kOurTunnel6, kServerTunnel6, in.u8());
          us.device.put_outbound(std::move(p), now);
          break;
        }
        case kServerSends: {
          Packet p = addressed_to_us(in.sized(true));
          if (auto inner = parse_inner(p.bytes())) {
            const Bytes whole = p.bytes().first(inner->length);
            ++server_sent[{whole.begin(), whole.end()}];
          }
          server.device.put_outbound(std::move(p), now);
          break;
        }
        case kToServer:
          while (auto d = us.device.take_outbound()) {
            if (message_type(d->bytes.bytes()) == MessageType::initiation) {
              last_initiation = Packet::copy_of(d->bytes.bytes());
            }
            server.device.put_inbound(std::move(d->bytes), us.address, now);
          }
          break;
        case kToUs:
          collect();
          if (!to_us.empty()) {
            Packet p = std::move(to_us.front());
            to_us.pop_front();
            mutate(p, in);
            const uint8_t how = in.u8();  // bits 0-1 the source, 2-4 the way in
            if (how & 4) {
              auto data = us.device.put_inbound_unopened(std::move(p), source(how), now);
              if (data) opening.push_back(std::move(*data));
            } else {
              us.device.put_inbound(std::move(p), source(how), now);
            }
            if (how & 8) give_back_opened(how & 16);
          }
          break;
        case kReplay:
          collect();
          if (!seen_from_server.empty()) {
            const Packet& old = seen_from_server[in.u8() % seen_from_server.size()];
            us.device.put_inbound(Packet::copy_of(old.bytes()), source(in.u8()), now);
          }
          break;
        case kCookieReply:
          if (last_initiation) {
            Packet reply(kCookieReplySize);
            std::span<uint8_t, kCookieReplySize> out(reply.push_back(kCookieReplySize),
                                                     kCookieReplySize);
            Bytes msg = last_initiation->bytes();
            server_cookies.create_reply(out, load_le32(msg.data() + initiation::kSender),
                                        msg.subspan(mac1_offset(msg.size()), 16), us.address, now,
                                        server.random);
            mutate(reply, in);
            us.device.put_inbound(std::move(reply), source(in.u8()), now);
          }
          break;
        case kRaw:
          us.device.put_inbound(Packet::copy_of(in.sized(true)), source(in.u8()), now);
          break;
        case kLoseOne:
          collect();
          if (!to_us.empty()) to_us.pop_front();
          break;
        case kTimePasses:
          advance(kSteps[in.u8() % std::size(kSteps)]);
          break;
        case kRestart:
          us.device.down();
          us.device.up(now);
          break;
      }
      check_what_we_let_out();
    }
  }

  // An IP packet to our tunnel address with the script's bytes elsewhere, so that the
  // server's device routes it to us and our side sees the script's header and body.
  Packet addressed_to_us(Bytes bytes) {
    Packet p = Packet::copy_of(bytes);
    uint8_t* b = p.data();
    if (p.size() >= 20 && b[0] >> 4 == 4) std::copy_n(us.tunnel.v4_bytes(), 4, b + 16);
    if (p.size() >= 40 && b[0] >> 4 == 6) std::copy_n(kOurTunnel6.bytes().data(), 16, b + 24);
    return p;
  }

  static Packet ip6_packet(const IpAddress& src, const IpAddress& dst, uint8_t payload) {
    Packet p(40 + payload);
    uint8_t* b = p.push_back(40 + payload);
    std::fill(b, b + 40 + payload, uint8_t(0));
    b[0] = 0x60;
    store_be16(b + 4, payload);
    b[6] = 17;
    b[7] = 64;
    std::copy_n(src.bytes().data(), 16, b + 8);
    std::copy_n(dst.bytes().data(), 16, b + 24);
    return p;
  }

  // Up to three bytes changed where the script says; a handshake message then may get the
  // mac1 the server would have put on it.
  void mutate(Packet& p, FuzzInput& in) {
    const int edits = in.u8() % 4;
    for (int i = 0; i < edits && !p.empty(); ++i) {
      const size_t at = in.u16() % p.size();
      p.data()[at] ^= in.u8();
    }
    auto type = message_type(p.bytes());
    const bool handshake = type == MessageType::initiation || type == MessageType::response;
    if (handshake && (in.u8() & 1)) server_macs.add_macs(p.bytes(), now);
  }

  // Opens what is out to be opened and gives it back, in order or newest first.
  void give_back_opened(bool newest_first) {
    if (newest_first) std::reverse(opening.begin(), opening.end());
    for (Inbound& data : opening) {
      data.open(1);
      us.device.put_opened(std::move(data), now);
    }
    opening.clear();
  }

  // Moves what the server sent into the queue towards us, keeping a few for replays.
  void collect() {
    while (auto d = server.device.take_outbound()) {
      seen_from_server.push_back(Packet::copy_of(d->bytes.bytes()));
      if (seen_from_server.size() > kMaxQueued) seen_from_server.pop_front();
      to_us.push_back(std::move(d->bytes));
      if (to_us.size() > kMaxQueued) to_us.pop_front();
    }
    while (server.device.take_inbound()) {
    }
  }

  // Runs both sides' timers up to `d` from now, in deadline order; what they send waits
  // for the script to deliver it.
  void advance(Duration d) {
    const Instant end = now + d;
    for (int rounds = 0; rounds < 10000; ++rounds) {
      const Instant next = std::min(us.device.next_deadline(), server.device.next_deadline());
      if (next > end) break;
      set_time(std::max(next, now));
      us.device.on_timer(now);
      server.device.on_timer(now);
      if (us.device.next_deadline() <= now || server.device.next_deadline() <= now) {
        __builtin_trap();  // a caller would spin
      }
      collect();
    }
    set_time(end);
  }

  void set_time(Instant t) {
    us.wall.t += std::chrono::duration_cast<WallTime::duration>(t - now);
    server.wall.t = us.wall.t;
    now = t;
  }

  void check_what_we_let_out() {
    while (auto p = us.device.take_inbound()) {
      auto inner = parse_inner(p->bytes());
      if (!inner || inner->length != p->size()) __builtin_trap();
      if (inner->source != server.tunnel && inner->source != kServerTunnel6) __builtin_trap();
      const std::vector<uint8_t> bytes(p->bytes().begin(), p->bytes().end());
      if (++let_out[bytes] > server_sent[bytes]) __builtin_trap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Script script;
  script.run(in);
  return 0;
}
