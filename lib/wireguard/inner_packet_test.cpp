#include "lib/wireguard/inner_packet.hpp"

#include <gtest/gtest.h>

#include "lib/wireguard/test_hex.hpp"

namespace burrow::wg {
namespace {

using testing::unhex;

TEST(InnerPacket, HeadersAndLengths) {
  struct Row {
    const char* bytes;
    std::optional<size_t> length;  // nothing: not a usable packet
  } rows[] = {
      // IPv4, total length 20, then 12 bytes of padding.
      {"45000014 00000000 4011 0000 0a000001 0a000002 000000000000000000000000", 20},
      // IPv4 claiming 40 bytes with 20 there.
      {"45000028 00000000 4011 0000 0a000001 0a000002", std::nullopt},
      // IPv4 with a total length below its header.
      {"45000013 00000000 4011 0000 0a000001 0a000002", std::nullopt},
      // A header cut short.
      {"45000014 00000000 4011 0000 0a000001 0a00", std::nullopt},
      // IPv6 with 4 payload bytes, then padding.
      {"60000000 0004 11 40 fd000000000000000000000000000001 fd000000000000000000000000000002"
       " 01020304 0000",
       44},
      {"60000000 0008 11 40 fd000000000000000000000000000001 fd000000000000000000000000000002"
       " 01020304",
       std::nullopt},
      // Neither version.
      {"55000014 00000000 4011 0000 0a000001 0a000002", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    auto bytes = unhex(r.bytes);
    auto h = parse_inner(bytes);
    ASSERT_EQ(h.has_value(), r.length.has_value()) << r.bytes;
    if (!h) continue;
    EXPECT_EQ(h->length, *r.length);
    EXPECT_EQ(h->source.is4(), bytes[0] >> 4 == 4);
  }
  auto v4 = parse_inner(unhex("45000014 00000000 4011 0000 0a000001 0a000002"));
  EXPECT_EQ(v4->source.to_string(), "10.0.0.1");
  EXPECT_EQ(v4->destination.to_string(), "10.0.0.2");
}

}  // namespace
}  // namespace burrow::wg
