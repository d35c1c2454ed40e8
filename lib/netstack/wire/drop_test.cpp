#include "lib/netstack/wire/drop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace burrow::net {
namespace {

TEST(Drop, EveryReasonHasItsOwnName) {
  std::set<std::string> names;
  for (size_t i = 0; i < kDropReasons; ++i) {
    const std::string name = drop_name(Drop(i));
    EXPECT_NE(name, "unknown") << i;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_STREQ(drop_name(Drop::ipv4_bad_checksum), "ipv4_bad_checksum");
  EXPECT_STREQ(drop_name(Drop::output_too_large), "output_too_large");
}

TEST(Drop, StatsCountPerReason) {
  DropStats s;
  s.add(Drop::udp_no_socket);
  s.add(Drop::udp_no_socket);
  s.add(Drop::fragment_overlap);
  EXPECT_EQ(s[Drop::udp_no_socket], 2u);
  EXPECT_EQ(s[Drop::fragment_overlap], 1u);
  EXPECT_EQ(s.total(), 3u);
}

}  // namespace
}  // namespace burrow::net
