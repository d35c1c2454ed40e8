#include "src/probe/echo_message.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/wire/checksum.hpp"

namespace burrow {
namespace {

TEST(EchoRequest, WireFormWithChecksum) {
  EchoBody req{0, 0x1234, {'b', 'u', 'r', 'r', 'o', 'w', '-', 'p', 'r', 'o', 'b', 'e', '!'}};
  auto bytes = echo_request_bytes(req);
  ASSERT_EQ(bytes.size(), 21u);
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(load_be16(&bytes[4]), 0);
  EXPECT_EQ(load_be16(&bytes[6]), 0x1234);
  // A correct checksum makes the sum over the whole message come out as zero, with the
  // odd last byte counted as the high half of a final word.
  EXPECT_EQ(net::internet_checksum(bytes), 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
}

TEST(ParseIcmpMessage, EchoAndOtherBodies) {
  const uint8_t reply[] = {0, 0, 0xab, 0xcd, 0x12, 0x34, 0, 7, 104, 105};
  auto m = parse_icmp_message(reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->checksum, 0xabcd);
  ASSERT_TRUE(std::holds_alternative<EchoBody>(m->body));
  EXPECT_EQ(record_text(std::get<EchoBody>(m->body)), "&{4660 7 [104 105]}");

  const uint8_t bare[] = {0, 0, 0, 0, 0, 1, 0, 2};
  EXPECT_EQ(record_text(std::get<EchoBody>(parse_icmp_message(bare)->body)), "&{1 2 []}");

  const uint8_t unreachable[] = {3, 1, 0x01, 0x02, 0, 0, 0, 0};
  auto u = parse_icmp_message(unreachable);
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::holds_alternative<OtherBody>(u->body));
  EXPECT_TRUE(record_text(*u).starts_with("&{destination unreachable 1 258 0x")) << record_text(*u);
}

TEST(ParseIcmpMessage, TooShort) {
  for (Bytes b :
       {Bytes{}, Bytes((const uint8_t*)"\0\0\0", 3), Bytes((const uint8_t*)"\0\0\0\0\0\0\0", 7),
        Bytes((const uint8_t*)"\x08\0\0\0\0", 5)}) {
    auto m = parse_icmp_message(b);
    ASSERT_FALSE(m) << b.size();
    EXPECT_EQ(m.error().text, "message too short");
  }
  const uint8_t header_only[] = {3, 0, 0, 0};
  EXPECT_TRUE(parse_icmp_message(header_only));
}

}  // namespace
}  // namespace burrow
