#include "lib/netstack/udp/udp_socket.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/ip/address.hpp"
#include "lib/netstack/ip/reassembly.hpp"
#include "lib/netstack/testing/stack_fixture.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;
using testing::StackFixture;

const IpAddress kUs4 = ip("10.0.0.1");
const IpAddress kPeer4 = ip("10.0.0.2");
const IpAddress kUs6 = ip("fd00::1");
const IpAddress kPeer6 = ip("fd00::2");

Buffer datagram4(uint16_t dport, Bytes payload, const IpAddress& dst = kUs4) {
  return testing::ipv4(kPeer4, dst, kProtoUdp, testing::udp(kPeer4, dst, 5353, dport, payload));
}
Buffer datagram6(uint16_t dport, Bytes payload) {
  return testing::ipv6(kPeer6, kUs6, kProtoUdp, testing::udp(kPeer6, kUs6, 5353, dport, payload));
}

TEST(UdpBind, AddressRules) {
  struct Case {
    const char* local;  // interface address
    const char* bind;   // requested address
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", nullptr},
      {"10.0.0.1", "0.0.0.0", nullptr},
      {"10.0.0.1", "10.0.0.9", nullptr},  // accepted, never receives
      {"10.0.0.1", "::ffff:10.0.0.1", nullptr},
      {"fd00::1", "fd00::1", nullptr},
      {"fd00::1", "::", nullptr},
      {"fd00::1", "fd00::9", "listen udp [fd00::9]:0: bad local address"},
      {"10.0.0.1", "fd00::9", "listen udp [fd00::9]:0: bad local address"},
  };
  for (const Case& c : cases) {
    StackFixture f(c.local);
    auto s = f.stack().udp().bind({ip(c.bind), 0});
    if (!c.error) {
      ASSERT_TRUE(s) << c.bind << ": " << s.error().text;
      EXPECT_EQ((*s)->local().addr, canonical(ip(c.bind)));
      EXPECT_GE((*s)->local().port, 16000);
    } else {
      ASSERT_FALSE(s) << c.bind;
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

TEST(UdpBind, EphemeralPortsStartAtRandomAndWrap) {
  DropCounters drops;
  testing::FixedRandom top(0xffffffff);  // the random start is the last port, 65535
  const Timekeeper time;
  IpLayer ip_layer(kUs4, 1420, top, time);
  UdpLayer udp(ip_layer, ip_layer, top, kUs4, drops);
  auto a = *udp.bind({kUs4, 0});
  auto b = *udp.bind({kUs4, 0});
  auto c = *udp.bind({ip("0.0.0.0"), 0});
  EXPECT_EQ(a->local().port, 65535);
  EXPECT_EQ(b->local().port, 16000);  // 65535 taken: on to 16000
  EXPECT_EQ(c->local().port, 16001);  // the wildcard clashes with both
  // A specific port that is taken is refused; on another address it is free.
  EXPECT_FALSE(udp.bind({kUs4, 16000}));
  EXPECT_TRUE(udp.bind({ip("10.0.0.9"), 20000}));
  auto dup = udp.bind({kUs4, 16001});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "listen udp 10.0.0.1:16001: address already in use");
  // A closed socket frees its port.
  b.reset();
  EXPECT_TRUE(udp.bind({kUs4, 16000}));
}

TEST(UdpSocket, ReceivesDatagramsOfEverySize) {
  for (const char* local : {"10.0.0.1", "fd00::1"}) {
    StackFixture f(local);
    const bool v4 = ip(local).is4();
    auto s = *f.stack().udp().bind({ip(local), 0});
    int woken = 0;
    s->on_readable([&] { ++woken; });
    const uint16_t port = s->local().port;
    for (size_t size : {0u, 1u, 1400u}) {
      f.in(v4 ? datagram4(port, testing::pattern(size)) : datagram6(port, testing::pattern(size)));
    }
    EXPECT_EQ(woken, 3);
    Buffer buf(65535);
    for (size_t size : {0u, 1u, 1400u}) {
      auto r = s->receive(buf);
      ASSERT_TRUE(r) << local << " " << size;
      EXPECT_EQ(r->size, size);
      EXPECT_TRUE(
          std::equal(buf.begin(), buf.begin() + long(size), testing::pattern(size).begin()));
      EXPECT_EQ(r->from.addr, v4 ? kPeer4 : kPeer6);
      EXPECT_EQ(r->from.port, 5353);
    }
    EXPECT_FALSE(s->receive(buf));
    EXPECT_EQ(f.stack().drops().total(), 0u) << local;
  }
}

TEST(UdpSocket, ChecksumRules) {
  StackFixture f4("10.0.0.1");
  auto s4 = *f4.stack().udp().bind({kUs4, 0});
  Buffer zero = datagram4(s4->local().port, testing::pattern(10));
  zero[20 + 6] = zero[20 + 7] = 0;  // no checksum: fine on IPv4
  f4.in(zero);
  Buffer bad = datagram4(s4->local().port, testing::pattern(10));
  bad[30] ^= 1;
  f4.in(bad);
  EXPECT_EQ(s4->queued(), 1u);
  EXPECT_EQ(f4.drops(Drop::udp_bad_checksum), 1u);

  StackFixture f6("fd00::1");
  auto s6 = *f6.stack().udp().bind({kUs6, 0});
  Buffer zero6 = datagram6(s6->local().port, testing::pattern(10));
  zero6[40 + 6] = zero6[40 + 7] = 0;  // required on IPv6
  f6.in(zero6);
  EXPECT_EQ(s6->queued(), 0u);
  EXPECT_EQ(f6.drops(Drop::udp_zero_checksum_v6), 1u);

  // Through a link that authenticates every byte, the checksum is not looked at.
  f4.stack().set_link_authenticated(true);
  f4.in(bad);
  EXPECT_EQ(s4->queued(), 2u);
  EXPECT_EQ(f4.drops(Drop::udp_bad_checksum), 1u);
}

TEST(UdpSocket, DemultiplexesByAddress) {
  StackFixture f("10.0.0.1");
  auto any = *f.stack().udp().bind({ip("0.0.0.0"), 0});
  auto exact = *f.stack().udp().bind({kUs4, 0});
  auto elsewhere = *f.stack().udp().bind({ip("10.0.0.9"), 0});
  f.in(datagram4(any->local().port, testing::pattern(3)));
  f.in(datagram4(exact->local().port, testing::pattern(3)));
  f.in(datagram4(elsewhere->local().port, testing::pattern(3), ip("10.0.0.9")));
  EXPECT_EQ(any->queued(), 1u);
  EXPECT_EQ(exact->queued(), 1u);
  EXPECT_EQ(elsewhere->queued(), 0u);
  EXPECT_EQ(f.drops(Drop::not_our_address), 1u);
}

TEST(UdpSocket, FullQueueDropsAndCounts) {
  StackFixture f("10.0.0.1");
  auto s = *f.stack().udp().bind({kUs4, 0});
  for (size_t i = 0; i < UdpSocket::kMaxQueuedDatagrams + 3; ++i) {
    f.in(datagram4(s->local().port, testing::pattern(1)));
  }
  EXPECT_EQ(s->queued(), UdpSocket::kMaxQueuedDatagrams);
  EXPECT_EQ(f.drops(Drop::udp_queue_full), 3u);
}

TEST(UdpSocket, ClosedPortIsAnsweredWithRateLimitedUnreachable) {
  StackFixture f("10.0.0.1");
  const Buffer d = datagram4(7777, testing::pattern(30));
  f.in(d);
  auto out = f.out();
  ASSERT_EQ(out.size(), 1u);
  auto v = Ipv4View::parse(out[0]);
  EXPECT_EQ(v->dst(), kPeer4);
  auto icmp = IcmpView::parse(v->payload());
  EXPECT_EQ(icmp->type(), icmp4::kUnreachable);
  EXPECT_EQ(icmp->code(), icmp4::kCodePortUnreachable);
  EXPECT_TRUE(icmp4_checksum_ok(v->payload()));
  // The quote names the datagram: its addresses and ports.
  auto quoted = Ipv4View::parse_quoted(icmp->body());
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->src(), kPeer4);
  EXPECT_EQ(quoted->dst(), kUs4);
  EXPECT_EQ(load_be16(quoted->payload().data() + 2), 7777);
  // A burst gets a bounded number of answers; time refills the allowance.
  for (int i = 0; i < 100; ++i) f.in(d);
  const size_t burst = f.out().size();
  EXPECT_LT(burst, 20u);
  EXPECT_EQ(f.drops(Drop::udp_no_socket), 101u);
  f.advance(std::chrono::seconds(1));
  f.in(d);
  EXPECT_EQ(f.out().size(), 1u);

  StackFixture f6("fd00::1");
  f6.in(datagram6(7777, testing::pattern(30)));
  out = f6.out();
  ASSERT_EQ(out.size(), 1u);
  auto v6 = Ipv6View::parse(out[0]);
  auto icmp6 = IcmpView::parse(v6->payload());
  EXPECT_EQ(icmp6->type(), icmp6::kUnreachable);
  EXPECT_EQ(icmp6->code(), icmp6::kCodePortUnreachable);
  EXPECT_TRUE(icmp6_checksum_ok(kUs6, kPeer6, v6->payload()));
}

TEST(UdpSocket, SendsWithChecksumAndFragmentsLargeDatagrams) {
  for (const char* local : {"10.0.0.1", "fd00::1"}) {
    StackFixture f(local);
    const bool v4 = ip(local).is4();
    const IpAddress peer = v4 ? kPeer4 : kPeer6;
    auto any = *f.stack().udp().bind({v4 ? ip("0.0.0.0") : ip("::"), 0});
    for (size_t size : {0u, 1u, 1400u, 8000u}) {
      const Buffer payload = testing::pattern(size, 3);
      ASSERT_TRUE(any->send_to(payload, {peer, 9999}));
      auto out = f.out();
      const size_t fragments = size == 8000 ? 6u : size == 1400 ? 2u : 1u;
      ASSERT_EQ(out.size(), fragments) << local << " " << size;
      FragmentReassembler r{ReassemblyLimits{}};
      DropCounters drops;
      Buffer segment;
      for (const Buffer& p : out) {
        ASSERT_LE(p.size(), 1420u);
        if (v4) {
          auto v = Ipv4View::parse(p);
          EXPECT_EQ(v->src(), kUs4);  // the wildcard sends from the interface address
          if (!v->is_fragment())
            segment.assign(v->payload().begin(), v->payload().end());
          else if (auto w =
                       r.add({v->src(), v->dst(), v->identification(), 17}, v->fragment_offset(),
                             v->more_fragments(), 17, v->payload(), Instant{}, drops)) {
            segment.assign(w->payload.bytes().begin(), w->payload.bytes().end());
          }
        } else {
          auto v = Ipv6View::parse(p);
          auto c = walk_ipv6_chain(v->next_header(), v->payload(), true);
          Bytes rest = v->payload().subspan(c->offset);
          if (!c->fragment)
            segment.assign(rest.begin(), rest.end());
          else if (auto w =
                       r.add({v->src(), v->dst(), c->fragment->identification, 0},
                             c->fragment->offset, c->fragment->more, 17, rest, Instant{}, drops)) {
            segment.assign(w->payload.bytes().begin(), w->payload.bytes().end());
          }
        }
      }
      auto udp = UdpView::parse(segment);
      ASSERT_TRUE(udp) << local << " " << size;
      EXPECT_TRUE(udp->check_checksum(ip(local), peer));
      EXPECT_NE(udp->checksum(), 0);
      EXPECT_EQ(udp->src_port(), any->local().port);
      EXPECT_EQ(udp->dst_port(), 9999);
      EXPECT_TRUE(std::ranges::equal(udp->payload(), payload));
    }
  }
}

TEST(UdpSocket, Ipv6PacketTooBigNarrowsLaterDatagrams) {
  StackFixture f("fd00::1");
  auto s = *f.stack().udp().bind({kUs6, 0});
  const Buffer payload = testing::pattern(1400);
  ASSERT_TRUE(s->send_to(payload, {kPeer6, 9999}));
  auto first = f.out();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].size(), 1416u);  // 40 + 8 + 1368: the interface MTU
  // A router on the way reports 1300, then a forged 600, which may not go below 1280.
  for (uint32_t mtu : {1300u, 600u}) {
    Buffer quote(first[0].begin(), first[0].begin() + 1232);
    f.in(testing::ipv6(ip("fd00::99"), kUs6, kProtoIcmpV6,
                       testing::icmp6(ip("fd00::99"), kUs6, icmp6::kPacketTooBig, 0, mtu, quote)));
    ASSERT_TRUE(s->send_to(payload, {kPeer6, 9999}));
    auto out = f.out();
    ASSERT_EQ(out.size(), 2u);
    for (const Buffer& p : out) EXPECT_LE(p.size(), mtu == 1300 ? 1300u : 1280u) << mtu;
  }
  EXPECT_EQ(f.stack().drops().total(), 0u);
  // Ten minutes on, the full MTU is tried again.
  f.advance(std::chrono::minutes(10));
  ASSERT_TRUE(s->send_to(payload, {kPeer6, 9999}));
  EXPECT_EQ(f.out()[0].size(), 1416u);
}

TEST(UdpSocket, SendErrorsNameTheOperation) {
  StackFixture f("10.0.0.1");
  auto s = *f.stack().udp().bind({kUs4, 0});
  const std::string prefix = "write udp 10.0.0.1:" + std::to_string(s->local().port) + "->";
  auto wrong_family = s->send_to(testing::pattern(1), {kPeer6, 53});
  ASSERT_FALSE(wrong_family);
  EXPECT_EQ(wrong_family.error().text, prefix + "[fd00::2]:53: address family mismatch");
  Buffer huge(65535 - 28 + 1);
  auto too_long = s->send_to(huge, {kPeer4, 53});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, prefix + "10.0.0.2:53: message too long");
  Buffer largest(65535 - 28);
  EXPECT_TRUE(s->send_to(largest, {kPeer4, 53}));
  EXPECT_EQ(f.out().size(), 47u);
}

}  // namespace
}  // namespace burrow::net
