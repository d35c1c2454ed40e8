#include "lib/netstack/wire/drop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace burrow::net {
namespace {

TEST(Drop, EveryReasonHasItsOwnName) {
  std::set<std::string> names;
  for (auto [reason, name, count] : DropCounters{}) {
    EXPECT_STRNE(name, "unknown") << size_t(reason);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(count, 0u) << name;
  }
  EXPECT_EQ(names.size(), DropCounters::kReasons);
  EXPECT_STREQ(reason_name(Drop::ipv4_bad_checksum), "ipv4_bad_checksum");
  EXPECT_STREQ(reason_name(Drop::outbound_too_large), "outbound_too_large");
}

TEST(Drop, CountersCountPerReason) {
  DropCounters s;
  s.add(Drop::udp_no_socket);
  s.add(Drop::udp_no_socket);
  s.add(Drop::fragment_overlap);
  EXPECT_EQ(s[Drop::udp_no_socket], 2u);
  EXPECT_EQ(s[Drop::fragment_overlap], 1u);
  EXPECT_EQ(s.total(), 3u);
}

}  // namespace
}  // namespace burrow::net
