#include "src/tunnel/tcp_flow.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/testing/packets.hpp"

namespace burrow::tunnel {
namespace {

using namespace burrow::net::testing;

// The first four bytes of a TCP header (the ports), then the rest of a bare header.
Buffer tcp_ports(uint16_t src, uint16_t dst) {
  Buffer out(20);
  store_be16(out.data(), src);
  store_be16(out.data() + 2, dst);
  out[12] = 5 << 4;
  return out;
}

TEST(TcpFlow, OnlyWholeSegmentsToUsTakeTheFastPath) {
  const IpAddress us = ip("10.0.0.2"), peer = ip("10.0.0.1");
  const IpAddress us6 = ip("fd00::2"), peer6 = ip("fd00::1");
  const Buffer seg = tcp_ports(40000, 8080);
  const size_t expected = tcp_loop_of(peer, 40000, 8080, 4);
  struct Case {
    const char* what;
    Buffer packet;
    IpAddress local;
    bool fast;
  };
  const Case cases[] = {
      {"a TCP segment to us", ipv4(peer, us, net::kProtoTcp, seg, {.df = true}), us, true},
      {"to another address", ipv4(peer, ip("10.0.0.9"), net::kProtoTcp, seg), us, false},
      {"a first fragment", ipv4(peer, us, net::kProtoTcp, seg, {.mf = true}), us, false},
      {"a later fragment", ipv4(peer, us, net::kProtoTcp, seg, {.offset = 1480}), us, false},
      {"UDP", ipv4(peer, us, net::kProtoUdp, seg), us, false},
      {"ports cut short", ipv4(peer, us, net::kProtoTcp, Bytes(seg).first(3)), us, false},
      {"a bad IP header", Buffer(20, 0x45), us, false},
      {"empty", Buffer{}, us, false},
      {"IPv6 TCP to us", ipv6(peer6, us6, net::kProtoTcp, seg), us6, true},
      {"IPv6 behind a fragment header",
       ipv6(peer6, us6, net::kIpv6Fragment, v6_fragment(net::kProtoTcp, 0, false, 7, seg)), us6,
       false},
  };
  for (const Case& c : cases) {
    const auto loop = tcp_loop_of_packet(c.packet, c.local, 4);
    EXPECT_EQ(loop.has_value(), c.fast) << c.what;
    if (loop && c.local.is4()) {
      EXPECT_EQ(*loop, expected) << c.what;
    }
  }
}

TEST(TcpFlow, PortsInARowOrInStepsOfTwoSpreadOverEveryLoop) {
  const IpAddress peer = ip("192.168.4.1");
  for (uint16_t step : {1, 2}) {
    for (size_t loops : {2, 3, 4}) {
      std::set<size_t> seen;
      for (uint16_t i = 0; i < loops * 2; ++i) {
        const size_t loop = tcp_loop_of(peer, uint16_t(40000 + i * step), 5201, loops);
        EXPECT_LT(loop, loops);
        seen.insert(loop);
      }
      EXPECT_EQ(seen.size(), loops) << "step " << step << ", " << loops << " loops";
    }
  }
}

}  // namespace
}  // namespace burrow::tunnel
