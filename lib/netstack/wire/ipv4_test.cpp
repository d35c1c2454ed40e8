#include "lib/netstack/wire/ipv4.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "lib/netstack/testing/packets.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

TEST(Ipv4View, ReadsTheFieldsOfAKnownHeader) {
  // 10.0.0.1 -> 10.0.0.2, UDP, 28 bytes, then two bytes of link padding.
  Buffer b = {0x45, 0x00, 0x00, 0x1c, 0xab, 0xcd, 0x20, 0x02, 0x40, 0x11,
              0x00, 0x00, 10,   0,    0,    1,    10,   0,    0,    2,
              1,    2,    3,    4,    5,    6,    7,    8,    0xee, 0xee};
  store_be16(b.data() + 10, internet_checksum({b.data(), 20}));
  auto v = Ipv4View::parse(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header_length(), 20u);
  EXPECT_EQ(v->total_length(), 28);
  EXPECT_EQ(v->identification(), 0xabcd);
  EXPECT_TRUE(v->more_fragments());
  EXPECT_FALSE(v->dont_fragment());
  EXPECT_EQ(v->fragment_offset(), 16u);
  EXPECT_EQ(v->ttl(), 64);
  EXPECT_EQ(v->protocol(), 17);
  EXPECT_EQ(v->src(), ip("10.0.0.1"));
  EXPECT_EQ(v->dst(), ip("10.0.0.2"));
  EXPECT_EQ(v->payload().size(), 8u);  // the two padding bytes past the total length are cut
}

TEST(Ipv4View, BuilderMatchesAHeaderFromTheWire) {
  // An ICMP echo request header, its checksum summed independently of our code.
  const Buffer wire = {0x45, 0x00, 0x00, 0x54, 0x7a, 0x1c, 0x40, 0x00, 0x40, 0x01,
                       0x3d, 0x39, 192,  168,  1,    1,    192,  168,  1,    2};
  Buffer built(20);
  write_ipv4_header(built.data(),
                    {ip("192.168.1.1"), ip("192.168.1.2"), 1, 64, 0, 0x7a1c, true, false, 0, 0x54});
  EXPECT_EQ(built, wire);
}

struct Malformed {
  const char* name;
  std::function<void(Buffer&)> damage;
  Drop reason;
};

TEST(Ipv4View, DropsMalformedHeadersWithTheirReason) {
  const Buffer good = testing::ipv4(ip("10.0.0.1"), ip("10.0.0.2"), 17, testing::pattern(12));
  auto fix = [](Buffer& b) {
    store_be16(b.data() + 10, 0);
    store_be16(b.data() + 10,
               internet_checksum({b.data(), std::min<size_t>(b.size(), (b[0] & 15) * 4)}));
  };
  const Malformed cases[] = {
      {"empty", [](Buffer& b) { b.clear(); }, Drop::ipv4_truncated},
      {"19 bytes", [](Buffer& b) { b.resize(19); }, Drop::ipv4_truncated},
      {"version 6",
       [&](Buffer& b) {
         b[0] = 0x65;
         fix(b);
       },
       Drop::ipv4_bad_version},
      {"IHL 4", [&](Buffer& b) { b[0] = 0x44; }, Drop::ipv4_bad_header_length},
      {"IHL past the end", [&](Buffer& b) { b[0] = 0x4f; }, Drop::ipv4_truncated},
      {"total below header",
       [&](Buffer& b) {
         store_be16(b.data() + 2, 19);
         fix(b);
       },
       Drop::ipv4_bad_total_length},
      {"total past the end",
       [&](Buffer& b) {
         store_be16(b.data() + 2, 33);
         fix(b);
       },
       Drop::ipv4_bad_total_length},
      {"one bit flipped", [](Buffer& b) { b[8] ^= 1; }, Drop::ipv4_bad_checksum},
  };
  for (const auto& c : cases) {
    Buffer b = good;
    c.damage(b);
    auto v = Ipv4View::parse(b);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.reason) << c.name << ": " << reason_name(v.error());
  }
}

TEST(Ipv4View, AQuoteMayBeCutAfterTheHeader) {
  Buffer b = testing::ipv4(ip("10.0.0.1"), ip("10.0.0.2"), 17, testing::pattern(100));
  b.resize(28);
  EXPECT_FALSE(Ipv4View::parse(b));
  auto q = Ipv4View::parse_quoted(b);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->payload().size(), 8u);
  b.resize(19);
  EXPECT_FALSE(Ipv4View::parse_quoted(b));
}

// The packet with `options` (padded to a multiple of 4) after its fixed header.
Buffer with_options(Buffer options) {
  Buffer b = testing::ipv4(ip("10.0.0.1"), ip("10.0.0.2"), 17, testing::pattern(8));
  while (options.size() % 4) options.push_back(0);
  b.insert(b.begin() + 20, options.begin(), options.end());
  b[0] = uint8_t(0x40 | (20 + options.size()) / 4);
  store_be16(b.data() + 2, uint16_t(b.size()));
  store_be16(b.data() + 10, 0);
  store_be16(b.data() + 10, internet_checksum({b.data(), 20 + options.size()}));
  return b;
}

TEST(Ipv4View, OptionsAreCheckedAndSourceRoutesRefused) {
  struct Case {
    const char* name;
    Buffer options;
    std::optional<Drop> reason;
  } cases[] = {
      {"NOPs and end", {1, 1, 1, 0}, std::nullopt},
      {"record route", {7, 7, 4, 0, 0, 0, 0}, std::nullopt},
      {"router alert", {148, 4, 0, 0}, std::nullopt},
      {"length past the header", {7, 9, 4, 0, 0, 0, 0, 0}, Drop::ipv4_bad_options},
      {"length below 2", {68, 1, 0, 0}, Drop::ipv4_bad_options},
      {"lone type byte", {1, 1, 1, 68}, Drop::ipv4_bad_options},
      {"loose source route", {131, 7, 4, 10, 0, 0, 9}, Drop::ipv4_source_route},
      {"strict source route", {137, 7, 4, 10, 0, 0, 9}, Drop::ipv4_source_route},
  };
  for (const Case& c : cases) {
    auto v = Ipv4View::parse(with_options(c.options));
    if (!c.reason) {
      EXPECT_TRUE(v) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), *c.reason) << c.name;
    }
  }
}

TEST(Ipv4View, OptionsAreSkippedByTheHeaderLength) {
  Buffer b = testing::ipv4(ip("10.0.0.1"), ip("10.0.0.2"), 17, testing::pattern(8));
  b.insert(b.begin() + 20, {1, 1, 1, 0});  // NOP NOP NOP EOL
  b[0] = 0x46;
  store_be16(b.data() + 2, uint16_t(b.size()));
  store_be16(b.data() + 10, 0);
  store_be16(b.data() + 10, internet_checksum({b.data(), 24}));
  auto v = Ipv4View::parse(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header_length(), 24u);
  EXPECT_EQ(v->payload().size(), 8u);
}

}  // namespace
}  // namespace burrow::net
