// The "set" text as the program writes it, parsed and applied to a device.

#include <gtest/gtest.h>

#include "lib/wireguard/config_text.hpp"
#include "lib/wireguard/device.hpp"
#include "lib/wireguard/device_test_fixture.hpp"
#include "lib/wireguard/test_hex.hpp"

namespace burrow::wg {
namespace {

struct Fixture {
  std::string text(const Key& peer, const std::string& endpoint) const {
    return "private_key=" + testing::hex(crypto::bytes_of(node.private_key)) +
           "\npublic_key=" + testing::hex(peer) + "\nallowed_ip=10.0.0.2/32\nendpoint=" + endpoint +
           "\npersistent_keepalive_interval=5\n";
  }
  Status apply(const std::string& t) { return node.device.apply(parse_set_text(t), now); }

  testing::Node node{5, {IpAddress::v4({192, 0, 2, 5}), 1}, IpAddress::v4({10, 0, 0, 1})};
  testing::Node server{6, {IpAddress::v4({192, 0, 2, 6}), 51820}, IpAddress::v4({10, 0, 0, 2})};
  Instant now = Instant() + std::chrono::hours(1);
};

TEST(DeviceSetText, ProgramTextConfiguresOnePeerThatStartsWhenUp) {
  Fixture f;
  ASSERT_TRUE(f.apply(f.text(f.server.public_key, "192.0.2.6:51820")));
  auto peers = f.node.device.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].public_key, f.server.public_key);
  EXPECT_EQ(peers[0].endpoint, f.server.address);
  EXPECT_EQ(peers[0].persistent_keepalive_seconds, 5);
  ASSERT_EQ(peers[0].allowed_ips.size(), 1u);
  EXPECT_EQ(peers[0].allowed_ips[0].to_string(), "10.0.0.2/32");
  EXPECT_FALSE(f.node.device.take_outbound());  // down: nothing yet
  f.node.device.up(f.now);
  auto d = f.node.device.take_outbound();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to, f.server.address);
  EXPECT_EQ(d->bytes.size(), kInitiationSize);
}

// A bad line stops the text: what came before it holds, its error is logged and
// returned, and the half-configured peer of a running device is not started.
TEST(DeviceSetText, BadEndpointStopsTheText) {
  Fixture f;
  f.node.device.up(f.now);
  auto st = f.apply(f.text(f.server.public_key, "vpn.example:51820"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("IPC error -22: failed to set endpoint vpn.example:51820: ", 0),
            0u)
      << st.error().text;
  EXPECT_EQ(f.node.log.lines.back(), "ERROR " + st.error().text);
  auto peers = f.node.device.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers[0].endpoint);
  EXPECT_EQ(peers[0].allowed_ips.size(), 1u);
  EXPECT_FALSE(f.node.device.take_outbound());
}

TEST(DeviceSetText, OwnKeyAsPeerIsADummy) {
  Fixture f;
  ASSERT_TRUE(f.apply(f.text(f.node.public_key, "192.0.2.6:51820")));
  EXPECT_TRUE(f.node.device.peers().empty());
}

}  // namespace
}  // namespace burrow::wg
