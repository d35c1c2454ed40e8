#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/testing/packets.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

// Packets from the tunnel as the stack receives them: IPv4 or IPv6, whole or in fragments,
// carrying UDP, ICMP, TCP or anything else. The input is a script for a fresh stack (the
// first byte chooses its family, and whether its link authenticates packets) with a TCP
// listener, a UDP socket and an echo socket: raw packets, UDP datagrams the script cuts
// into fragments and delivers in its own order (with a duplicate now and then), datagrams
// and echo requests the sockets send, and time passing, so that reassembly expires. What
// must hold: every packet the stack sends is a well-formed IP packet within the MTU, and a
// datagram whose fragments all arrived, with no raw packet before them that could have
// disturbed reassembly, reaches its socket whole.
namespace {

using namespace burrow;
using namespace burrow::net;
using namespace std::chrono_literals;
using burrow::fuzz::FuzzInput;
namespace pk = burrow::net::testing;

constexpr uint16_t kUdpPort = 5000;
constexpr uint16_t kPeerPort = 6000;

enum Op : uint8_t { kRaw, kFragmented, kUdpSend, kEchoSend, kTime, kOpCount };

constexpr std::chrono::milliseconds kSteps[] = {10ms, 1s, 29s, 31s, 61s};

struct Script {
  SeededRandom random{1};
  Instant now = Instant() + 100s;
  bool v6;
  IpAddress local, peer;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<TcpLayer> tcp;
  std::shared_ptr<TcpListener> listener;
  std::unique_ptr<UdpSocket> udp;
  std::unique_ptr<EchoSocket> echo;
  uint16_t next_id = 0x4000;
  bool disturbed = false;  // a raw packet may share a fragment key with ours

  explicit Script(bool six)
      : v6(six),
        local(pk::ip(six ? "fd00::1" : "10.0.0.1")),
        peer(pk::ip(six ? "fd00::2" : "10.0.0.2")) {
    stack = *Stack::create(local, pk::ip("10.0.0.53"), kTunnelMtu, random);
    Stack& s = *stack;
    tcp = std::make_unique<TcpLayer>(
        s.ip_sender(), random, [&s](const IpAddress& a) { return s.owns(a); },
        [this] { return now; });
    s.attach_tcp(tcp.get());
    listener = *tcp->listen(std::nullopt, 80);
    udp = *s.udp().bind({local, kUdpPort});
    if (auto e = s.echo().open(peer.to_string())) echo = std::move(*e);  // ICMPv4 only
  }
  ~Script() { stack->attach_tcp(nullptr); }

  void run(FuzzInput& in) {
    for (int steps = 0; steps < 256 && !in.empty(); ++steps) {
      switch (in.u8() % kOpCount) {
        case kRaw:
          disturbed = true;
          stack->put_inbound(in.sized(true), now);
          break;
        case kFragmented:
          fragmented(in);
          break;
        case kUdpSend:
          (void)udp->send_to(pk::pattern(in.u16() % 4000), {peer, kPeerPort});
          break;
        case kEchoSend:
          if (echo) (void)echo->write(echo_request(in.u8()));
          break;
        case kTime: {
          now += kSteps[in.u8() % std::size(kSteps)];
          for (int i = 0; i < 1000 && stack->next_deadline() <= now; ++i) stack->on_timer(now);
          if (stack->next_deadline() <= now) __builtin_trap();  // a caller would spin
          break;
        }
      }
      check_output();
      std::vector<uint8_t> buf(65536);
      while (udp->receive(buf)) {
      }
      while (echo) {
        auto r = echo->read(buf, now);
        if (!r || !*r) break;
      }
    }
  }

  static std::vector<uint8_t> echo_request(uint8_t size) {
    std::vector<uint8_t> m = pk::pattern(8 + size);
    m[0] = 8;  // echo request, code 0
    m[1] = 0;
    return m;
  }

  // A UDP datagram to our socket in fragments cut where the script says, delivered in an
  // order it chooses, perhaps with one fragment twice.
  void fragmented(FuzzInput& in) {
    const std::vector<uint8_t> data = pk::pattern(8 * (1 + in.u8() % 250), in.u8());
    const std::vector<uint8_t> whole = pk::udp(peer, local, kPeerPort, kUdpPort, data);
    struct Piece {
      uint32_t offset;
      std::vector<uint8_t> packet;
    };
    std::vector<Piece> pieces;
    const uint16_t id = next_id++;
    for (size_t at = 0; at < whole.size() && pieces.size() < 16;) {
      size_t size = 8 * (1 + in.u8() % 128);
      if (pieces.size() == 15 || at + size > whole.size()) size = whole.size() - at;
      const bool more = at + size < whole.size();
      Bytes part = Bytes(whole).subspan(at, size);
      std::vector<uint8_t> packet;
      if (v6) {
        packet = pk::ipv6(peer, local, kIpv6Fragment,
                          pk::v6_fragment(kProtoUdp, uint32_t(at), more, id, part));
      } else {
        packet =
            pk::ipv4(peer, local, kProtoUdp, part, {.id = id, .mf = more, .offset = uint32_t(at)});
      }
      pieces.push_back({uint32_t(at), std::move(packet)});
      at += size;
    }
    const uint8_t order = in.u8();
    std::rotate(pieces.begin(), pieces.begin() + order % pieces.size(), pieces.end());
    if (order & 0x80) std::reverse(pieces.begin(), pieces.end());
    if (order & 0x40) pieces.push_back(pieces[order % pieces.size()]);
    for (const Piece& p : pieces) stack->put_inbound(p.packet, now);
    check_output();

    std::vector<uint8_t> buf(65536);
    auto got = udp->receive(buf);
    if (disturbed) return;
    if (!got || got->size != data.size() || !std::equal(data.begin(), data.end(), buf.begin())) {
      __builtin_trap();
    }
  }

  void check_output() {
    while (auto p = stack->take_outbound()) {
      if (p->size() > size_t(kTunnelMtu)) __builtin_trap();
      const bool ok =
          v6 ? Ipv6View::parse(p->bytes()).has_value() : Ipv4View::parse(p->bytes()).has_value();
      if (!ok) __builtin_trap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t setup = in.u8();
  Script script(setup & 1);
  // As burrow runs it, the stack trusts the tunnel's tag in place of TCP's and UDP's
  // checksums: raw packets then reach the transports' parsers without a valid checksum.
  script.stack->set_link_authenticated(setup & 2);
  script.run(in);
  return 0;
}
