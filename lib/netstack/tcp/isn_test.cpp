#include "lib/netstack/tcp/isn.hpp"

#include <gtest/gtest.h>

#include <set>

namespace burrow::net {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const AddrPort kLocal{IpAddress::v4(0x0a000001), 80};
const AddrPort kRemote{IpAddress::v4(0x0a000002), 40000};
const Instant kT0{std::chrono::seconds(12345)};

TEST(Isn, AdvancesWithTheFourMicrosecondClock) {
  const IsnGenerator gen(kKey);
  const Seq a = gen.generate(kLocal, kRemote, kT0);
  EXPECT_EQ(gen.generate(kLocal, kRemote, kT0 + microseconds(3)), a);
  EXPECT_EQ(gen.generate(kLocal, kRemote, kT0 + microseconds(4)), a + 1);
  EXPECT_EQ(gen.generate(kLocal, kRemote, kT0 + milliseconds(1)), a + 250);
  // Wraps past 2^32 ticks (about 4.8 hours) like any sequence number.
  const auto wrap = microseconds(4) * (uint64_t(1) << 32);
  EXPECT_EQ(gen.generate(kLocal, kRemote, kT0 + wrap), a);
}

TEST(Isn, EveryPartOfTheTupleAndTheKeyMatter) {
  const IsnGenerator gen(kKey);
  auto key2 = kKey;
  key2[0] ^= 1;
  const IsnGenerator other(key2);
  const std::vector<Seq> values = {
      gen.generate(kLocal, kRemote, kT0),
      gen.generate({kLocal.addr, 81}, kRemote, kT0),
      gen.generate({IpAddress::v4(0x0a000003), 80}, kRemote, kT0),
      gen.generate(kLocal, {kRemote.addr, 40001}, kT0),
      gen.generate(kLocal, {IpAddress::v4(0x0a000004), 40000}, kT0),
      gen.generate(kRemote, kLocal, kT0),  // the reverse direction
      other.generate(kLocal, kRemote, kT0),
  };
  std::set<uint32_t> distinct;
  for (Seq s : values) distinct.insert(s.value);
  EXPECT_EQ(distinct.size(), values.size());
}

TEST(Isn, KeyComesFromTheRandomSource) {
  SeededRandom r1(1), r2(2), r1again(1);
  const IsnGenerator a(r1), b(r2), c(r1again);
  EXPECT_NE(a.generate(kLocal, kRemote, kT0), b.generate(kLocal, kRemote, kT0));
  EXPECT_EQ(a.generate(kLocal, kRemote, kT0), c.generate(kLocal, kRemote, kT0));
}

TEST(Isn, TupleLayoutSeparatesFamilies) {
  const auto v4 = tuple_bytes(kLocal, kRemote);
  EXPECT_EQ(v4[10], 0xff);  // the IPv4-mapped form
  EXPECT_EQ(v4[15], 1);
  EXPECT_EQ(v4[16], 0);
  EXPECT_EQ(v4[17], 80);
  EXPECT_EQ(v4[35], 40000 & 0xff);
}

}  // namespace
}  // namespace burrow::net
