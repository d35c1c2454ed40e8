#include "lib/wireguard/allowed_ips.hpp"

#include <gtest/gtest.h>

namespace burrow::wg {
namespace {

Peer* peer(int n) {
  return reinterpret_cast<Peer*>(uintptr_t(n) * 16);
}

IpPrefix prefix(const char* text) {
  return *parse_prefix(text);
}
IpAddress ip(const char* text) {
  return *parse_ip(text);
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps t;
  t.insert(prefix("0.0.0.0/0"), peer(1));
  t.insert(prefix("10.0.0.0/8"), peer(2));
  t.insert(prefix("10.1.2.0/24"), peer(3));
  t.insert(prefix("10.1.2.7/32"), peer(4));
  t.insert(prefix("fd00::/8"), peer(5));
  t.insert(prefix("fd00:1::/32"), peer(6));
  struct Row {
    const char* address;
    Peer* owner;
  } rows[] = {
      {"192.0.2.1", peer(1)},
      {"10.200.0.1", peer(2)},
      {"10.1.2.9", peer(3)},
      {"10.1.2.7", peer(4)},
      {"10.1.3.7", peer(2)},
      {"fd00:1::5", peer(6)},
      {"fd00:2::5", peer(5)},
      {"2001:db8::1", nullptr},
      // An IPv4-mapped IPv6 address is IPv6, not IPv4.
      {"::ffff:10.1.2.7", nullptr},
  };
  for (const Row& r : rows) EXPECT_EQ(t.lookup(ip(r.address)), r.owner) << r.address;
}

TEST(AllowedIps, HostBitsAreIgnoredAndPrefixesMove) {
  AllowedIps t;
  t.insert(prefix("10.1.2.99/24"), peer(1));
  EXPECT_EQ(t.lookup(ip("10.1.2.1")), peer(1));
  t.insert(prefix("10.1.2.0/24"), peer(2));
  EXPECT_EQ(t.lookup(ip("10.1.2.1")), peer(2));
  EXPECT_TRUE(t.prefixes_of(peer(1)).empty());
  ASSERT_EQ(t.prefixes_of(peer(2)).size(), 1u);
  EXPECT_EQ(t.prefixes_of(peer(2))[0].to_string(), "10.1.2.0/24");
}

TEST(AllowedIps, RemovePeerLeavesOthers) {
  AllowedIps t;
  t.insert(prefix("10.0.0.0/8"), peer(1));
  t.insert(prefix("10.9.0.0/16"), peer(2));
  t.insert(prefix("::/0"), peer(2));
  t.remove_peer(peer(2));
  EXPECT_EQ(t.lookup(ip("10.9.1.1")), peer(1));
  EXPECT_EQ(t.lookup(ip("fd00::1")), nullptr);
  t.clear();
  EXPECT_EQ(t.lookup(ip("10.9.1.1")), nullptr);
}

TEST(AllowedIps, OddPrefixLengths) {
  AllowedIps t;
  t.insert(prefix("192.168.0.0/23"), peer(1));
  t.insert(prefix("2001:db8:8000::/33"), peer(2));
  EXPECT_EQ(t.lookup(ip("192.168.1.255")), peer(1));
  EXPECT_EQ(t.lookup(ip("192.168.2.0")), nullptr);
  EXPECT_EQ(t.lookup(ip("2001:db8:ffff::1")), peer(2));
  EXPECT_EQ(t.lookup(ip("2001:db8:7fff::1")), nullptr);
}

}  // namespace
}  // namespace burrow::wg
