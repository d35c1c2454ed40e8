#include "lib/netstack/wire/ipv6.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

// An options header (hop-by-hop or destination) of 8 bytes holding `options` + padding.
Buffer options_header(uint8_t next, Buffer options) {
  Buffer h = {next, 0};
  h.insert(h.end(), options.begin(), options.end());
  while (h.size() % 8) h.push_back(0);  // Pad1
  h[1] = uint8_t(h.size() / 8 - 1);
  return h;
}

TEST(Ipv6View, ReadsTheFixedHeader) {
  Buffer b = testing::ipv6(ip("fd00::1"), ip("fd00::2"), 17, testing::pattern(12), 7);
  b.push_back(0xee);  // beyond the payload length
  auto v = Ipv6View::parse(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload_length(), 12);
  EXPECT_EQ(v->next_header(), 17);
  EXPECT_EQ(v->hop_limit(), 7);
  EXPECT_EQ(v->src(), ip("fd00::1"));
  EXPECT_EQ(v->dst(), ip("fd00::2"));
  EXPECT_EQ(v->payload().size(), 12u);
}

TEST(Ipv6View, DropsMalformedFixedHeaders) {
  const Buffer good = testing::ipv6(ip("fd00::1"), ip("fd00::2"), 17, testing::pattern(12));
  struct Case {
    const char* name;
    void (*damage)(Buffer&);
    Drop reason;
  } cases[] = {
      {"39 bytes", [](Buffer& b) { b.resize(39); }, Drop::ipv6_truncated},
      {"version 4", [](Buffer& b) { b[0] = 0x40; }, Drop::ipv6_bad_version},
      {"payload length past the end", [](Buffer& b) { b[5] = 13; }, Drop::ipv6_bad_payload_length},
      {"jumbogram", [](Buffer& b) { b[5] = 0; }, Drop::ipv6_bad_payload_length},
  };
  for (const auto& c : cases) {
    Buffer b = good;
    c.damage(b);
    auto v = Ipv6View::parse(b);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.reason) << c.name;
  }
}

TEST(Ipv6Chain, WalksToTheUpperLayer) {
  // HbH(PadN) -> Routing(segments left 0) -> DestOpts(unknown skippable option) -> UDP.
  Buffer chain = options_header(kIpv6Routing, {1, 2, 0, 0});
  Buffer routing = {kIpv6DestinationOptions, 0, 0, 0, 0, 0, 0, 0};
  Buffer dest = options_header(17, {0x1e, 1, 0xaa});
  chain.insert(chain.end(), routing.begin(), routing.end());
  chain.insert(chain.end(), dest.begin(), dest.end());
  const size_t upper = chain.size();
  chain.resize(chain.size() + 8);
  auto c = walk_ipv6_chain(kIpv6HopByHop, chain, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->protocol, 17);
  EXPECT_EQ(c->offset, upper);
  EXPECT_FALSE(c->fragment);
}

TEST(Ipv6Chain, StopsAtAFragmentHeader) {
  Buffer frag = testing::v6_fragment(58, 1448, true, 0xdeadbeef, testing::pattern(16));
  auto c = walk_ipv6_chain(kIpv6Fragment, frag, true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->fragment);
  EXPECT_EQ(c->fragment->offset, 1448u);
  EXPECT_TRUE(c->fragment->more);
  EXPECT_EQ(c->fragment->identification, 0xdeadbeefu);
  EXPECT_EQ(c->fragment->next_header, 58);
  EXPECT_EQ(c->offset, 8u);
}

TEST(Ipv6Chain, DropsBadChainsWithTheirReason) {
  struct Case {
    const char* name;
    uint8_t first;
    Buffer chain;
    bool after_fixed;
    Drop reason;
  } cases[] = {
      {"hop-by-hop not first", kIpv6DestinationOptions,
       [] {
         Buffer b = options_header(kIpv6HopByHop, {});
         Buffer h = options_header(17, {});
         b.insert(b.end(), h.begin(), h.end());
         return b;
       }(),
       true, Drop::ipv6_hop_by_hop_not_first},
      {"hop-by-hop after a reassembly", kIpv6HopByHop, options_header(17, {}), false,
       Drop::ipv6_hop_by_hop_not_first},
      {"header shorter than 8",
       kIpv6DestinationOptions,
       {17, 0, 1, 0},
       true,
       Drop::ipv6_bad_extension_header},
      {"length past the end",
       kIpv6DestinationOptions,
       {17, 1, 1, 4, 0, 0, 0, 0},
       true,
       Drop::ipv6_bad_extension_header},
      {"option past the header",
       kIpv6DestinationOptions,
       {17, 0, 1, 9, 0, 0, 0, 0},
       true,
       Drop::ipv6_bad_extension_header},
      {"unknown option 01", kIpv6DestinationOptions, options_header(17, {0x41, 0}), true,
       Drop::ipv6_unknown_option},
      {"unknown option 10", kIpv6DestinationOptions, options_header(17, {0x81, 0}), true,
       Drop::ipv6_unknown_option},
      {"unknown option 11", kIpv6HopByHop, options_header(17, {0xc2, 0}), true,
       Drop::ipv6_unknown_option},
      {"routing with segments left",
       kIpv6Routing,
       {17, 0, 0, 1, 0, 0, 0, 0},
       true,
       Drop::ipv6_routing_segments_left},
      {"no next header", kIpv6NoNextHeader, {}, true, Drop::ipv6_no_next_header},
      {"fragment header cut", kIpv6Fragment, {17, 0, 0, 0}, true, Drop::ipv6_bad_extension_header},
      {"endless chain", kIpv6DestinationOptions,
       [] {
         Buffer b;
         for (int i = 0; i < 20; ++i) {
           Buffer h = options_header(kIpv6DestinationOptions, {});
           b.insert(b.end(), h.begin(), h.end());
         }
         return b;
       }(),
       true, Drop::ipv6_header_chain_too_long},
  };
  for (const auto& c : cases) {
    auto r = walk_ipv6_chain(c.first, c.chain, c.after_fixed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name << ": " << reason_name(r.error());
  }
}

}  // namespace
}  // namespace burrow::net
