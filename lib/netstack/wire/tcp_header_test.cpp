#include "lib/netstack/wire/tcp_header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

const IpAddress kSrc = IpAddress::v4({10, 0, 0, 2});
const IpAddress kDst = IpAddress::v4({10, 0, 0, 1});

std::vector<uint8_t> to_vector(const Packet& p) {
  return {p.bytes().begin(), p.bytes().end()};
}

TEST(TcpHeader, BuildThenParseKeepsEveryField) {
  TcpOptions o;
  o.mss = 1380;
  o.window_scale = 9;
  o.sack_permitted = true;
  o.timestamps = TcpTimestamps{0xfffffff0, 7};
  const uint8_t data[] = {1, 2, 3, 4, 5};
  Packet p = build_tcp_segment({40000, 443, Seq(0xffffffff), Seq(12345), kTcpSyn | kTcpAck, 65535},
                               o, Bytes(data, 2), Bytes(data + 2, 3), kSrc, kDst);
  ASSERT_EQ(p.size(), 20u + 20u + 5u);
  EXPECT_GE(p.headroom(), Packet::kHeadroom);
  auto s = parse_tcp(p.bytes(), kSrc, kDst);
  ASSERT_TRUE(s) << int(s.error());
  EXPECT_EQ(s->src_port, 40000);
  EXPECT_EQ(s->dst_port, 443);
  EXPECT_EQ(s->seq, Seq(0xffffffff));
  EXPECT_EQ(s->ack, Seq(12345));
  EXPECT_EQ(s->flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(s->window, 65535);
  EXPECT_EQ(s->options.mss, 1380);
  EXPECT_EQ(s->options.window_scale, 9);
  EXPECT_TRUE(s->options.sack_permitted);
  EXPECT_EQ(s->options.timestamps, (TcpTimestamps{0xfffffff0, 7}));
  EXPECT_EQ(std::vector<uint8_t>(s->payload.begin(), s->payload.end()),
            std::vector<uint8_t>(data, data + 5));
  EXPECT_EQ(s->seq_len(), 6u);
}

TEST(TcpHeader, SackBlocksRoundTripOverIpv6) {
  const IpAddress a = *parse_ip("fd00::2");
  const IpAddress b = *parse_ip("fd00::1");
  TcpOptions o;
  o.timestamps = TcpTimestamps{1, 2};
  o.sack_count = 3;
  o.sack = {SackBlock{Seq(10), Seq(20)}, SackBlock{Seq(30), Seq(40)},
            SackBlock{Seq(0xfffffff0), Seq(5)}, SackBlock{}};
  Packet p = build_tcp_segment({1, 2, Seq(3), Seq(4), kTcpAck, 5}, o, {}, {}, a, b);
  EXPECT_EQ(p.size(), 20u + 40u);
  auto s = parse_tcp(p.bytes(), a, b);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->options.sack_count, 3);
  EXPECT_EQ(s->options.sack[2], (SackBlock{Seq(0xfffffff0), Seq(5)}));
  // The same bytes from another source fail the pseudo-header checksum.
  EXPECT_EQ(parse_tcp(p.bytes(), *parse_ip("fd00::3"), b).error(), TcpParseError::bad_checksum);
}

TEST(TcpHeader, CorruptedOrTruncatedSegmentsAreRefused) {
  Packet p = build_tcp_segment({1, 2, Seq(3), Seq(4), kTcpAck, 5}, {}, {}, {}, kSrc, kDst);
  auto bytes = to_vector(p);
  EXPECT_EQ(parse_tcp(Bytes(bytes).first(19), kSrc, kDst).error(), TcpParseError::too_short);
  auto flipped = bytes;
  flipped[5] ^= 0x01;
  EXPECT_EQ(parse_tcp(flipped, kSrc, kDst).error(), TcpParseError::bad_checksum);
  // A link that proved the bytes whole skips the checksum, and only the checksum.
  ASSERT_TRUE(parse_tcp(flipped, kSrc, kDst, false));
  EXPECT_EQ(parse_tcp(flipped, kSrc, kDst, false)->seq, Seq(0x10003));  // as it came
  for (uint8_t offset : {4, 6}) {  // below the fixed header; past the end of the segment
    auto bad = bytes;
    bad[12] = uint8_t(offset << 4);
    EXPECT_EQ(parse_tcp(bad, kSrc, kDst).error(), TcpParseError::bad_data_offset);
    EXPECT_EQ(parse_tcp(bad, kSrc, kDst, false).error(), TcpParseError::bad_data_offset);
  }
}

struct OptionCase {
  const char* name;
  std::vector<uint8_t> area;
  bool ok;
  std::optional<uint16_t> mss;
};

TEST(TcpHeader, OptionAreaTable) {
  const OptionCase cases[] = {
      {"empty", {}, true, std::nullopt},
      {"mss", {2, 4, 5, 0x64}, true, 1380},
      {"many nops then mss", {1, 1, 1, 1, 1, 1, 2, 4, 5, 0x64}, true, 1380},
      {"unknown kind skipped by length", {30, 4, 9, 9, 2, 4, 5, 0x64}, true, 1380},
      {"end stops parsing", {0, 2, 0, 0, 0}, true, std::nullopt},
      {"mss with wrong length ignored", {2, 3, 5, 2, 4, 1, 0}, true, 256},
      {"length zero", {2, 0, 0, 0}, false, std::nullopt},
      {"length one", {30, 1, 0, 0}, false, std::nullopt},
      {"length overruns", {2, 4, 5}, false, std::nullopt},
      {"kind without length byte", {1, 1, 1, 2}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = parse_tcp_options(c.area);
    EXPECT_EQ(o.has_value(), c.ok) << c.name;
    if (o) {
      EXPECT_EQ(o->mss, c.mss) << c.name;
    }
  }
  std::vector<uint8_t> odd_sack = {5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  auto o = parse_tcp_options(odd_sack);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sack_count, 1);
  odd_sack[1] = 9;  // not a whole number of blocks
  odd_sack.pop_back();
  o = parse_tcp_options(odd_sack);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sack_count, 0);
}

}  // namespace
}  // namespace burrow::net
