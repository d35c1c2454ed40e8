#include "lib/netstack/ip/fragmenter.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/ip/reassembly.hpp"
#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

TEST(Fragmenter, Ipv4FragmentsFitTheMtuAndReassemble) {
  const Buffer payload = testing::pattern(8008);
  auto frags = fragment_ipv4({ip("10.0.0.1"), ip("10.0.0.2"), 17, 64, 0, 0x4242}, payload, 1420);
  ASSERT_EQ(frags.size(), 6u);  // 5 x 1400 + 1008
  FragmentReassembler r{ReassemblyLimits{}};
  DropCounters drops;
  std::optional<Reassembled> whole;
  for (size_t i = 0; i < frags.size(); ++i) {
    auto v = Ipv4View::parse(frags[i].bytes());
    ASSERT_TRUE(v);
    EXPECT_LE(frags[i].size(), 1420u);
    EXPECT_EQ(v->fragment_offset(), i * 1400);
    EXPECT_EQ(v->more_fragments(), i + 1 < frags.size());
    EXPECT_FALSE(v->dont_fragment());
    EXPECT_EQ(v->identification(), 0x4242);
    EXPECT_GE(frags[i].headroom(), Packet::kHeadroom);
    whole = r.add({v->src(), v->dst(), v->identification(), v->protocol()}, v->fragment_offset(),
                  v->more_fragments(), v->protocol(), v->payload(), Instant{}, drops);
  }
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), whole->payload.bytes().begin(),
                         whole->payload.bytes().end()));
}

TEST(Fragmenter, Ipv6FragmentsCarryAFragmentHeader) {
  const Buffer payload = testing::pattern(4000);
  auto frags = fragment_ipv6({ip("fd00::1"), ip("fd00::2"), 0, 64}, 58, 0xabcdef01, payload, 1420);
  ASSERT_EQ(frags.size(), 3u);  // 1368 + 1368 + 1264
  size_t at = 0;
  for (size_t i = 0; i < frags.size(); ++i) {
    auto v = Ipv6View::parse(frags[i].bytes());
    ASSERT_TRUE(v);
    EXPECT_LE(frags[i].size(), 1420u);
    auto chain = walk_ipv6_chain(v->next_header(), v->payload(), true);
    ASSERT_TRUE(chain && chain->fragment);
    EXPECT_EQ(chain->fragment->offset, at);
    EXPECT_EQ(chain->fragment->more, i + 1 < frags.size());
    EXPECT_EQ(chain->fragment->identification, 0xabcdef01u);
    EXPECT_EQ(chain->fragment->next_header, 58);
    Bytes data = v->payload().subspan(chain->offset);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), payload.begin() + long(at)));
    at += data.size();
  }
  EXPECT_EQ(at, payload.size());
}

}  // namespace
}  // namespace burrow::net
