// How "set" operations change the device.

#include <gtest/gtest.h>

#include "lib/wireguard/device.hpp"
#include "lib/wireguard/device_test_fixture.hpp"

namespace burrow::wg {
namespace {

using testing::Node;

Key key_of(uint64_t seed) {
  SeededRandom r(seed);
  return crypto::public_key_of(crypto::generate_private_key(r));
}

struct Fixture {
  Status apply(std::vector<ConfigOp> ops, std::optional<Error> error = std::nullopt) {
    ParsedConfig c{std::move(ops), std::move(error)};
    return node.device.apply(c, now);
  }
  std::vector<Key> peer_keys() const {
    std::vector<Key> out;
    for (const auto& p : node.device.peers()) out.push_back(p.public_key);
    return out;
  }
  Node node{3, {IpAddress::v4({192, 0, 2, 3}), 1}, IpAddress::v4({10, 0, 0, 3})};
  Instant now = Instant() + std::chrono::hours(1);
  const Key p = key_of(100), q = key_of(200);
  const AddrPort endpoint{IpAddress::v4({192, 0, 2, 9}), 51820};
};

TEST(DeviceConfig, OwnPublicKeyMakesTheSectionADummy) {
  Fixture f;
  ASSERT_TRUE(f.apply({op::PrivateKey{f.node.private_key}, op::PeerSelect{f.node.public_key},
                       op::PeerAllowedIp{*parse_prefix("10.0.0.0/8")}, op::PeerSelect{f.p}}));
  EXPECT_EQ(f.peer_keys(), std::vector<Key>{f.p});
  EXPECT_TRUE(f.node.device.peers()[0].allowed_ips.empty());
  EXPECT_EQ(f.node.device.public_key(), f.node.public_key);
}

TEST(DeviceConfig, RemoveAndUpdateOnly) {
  Fixture f;
  ASSERT_TRUE(f.apply({op::PeerSelect{f.p}, op::PeerSelect{f.q}}));
  ASSERT_TRUE(f.apply({op::PeerSelect{f.p}, op::PeerRemove{}, op::PeerEndpoint{f.endpoint}}));
  EXPECT_EQ(f.peer_keys(), std::vector<Key>{f.q});
  // update_only does not create a peer...
  ASSERT_TRUE(f.apply({op::PeerSelect{f.p}, op::PeerUpdateOnly{}, op::PeerEndpoint{f.endpoint}}));
  EXPECT_EQ(f.peer_keys(), std::vector<Key>{f.q});
  // ...but changes one that exists.
  ASSERT_TRUE(f.apply({op::PeerSelect{f.q}, op::PeerUpdateOnly{}, op::PeerEndpoint{f.endpoint},
                       op::PeerPersistentKeepalive{25}}));
  EXPECT_EQ(f.node.device.peers()[0].endpoint, f.endpoint);
  EXPECT_EQ(f.node.device.peers()[0].persistent_keepalive_seconds, 25);
}

TEST(DeviceConfig, ReplaceAllowedIpsAndPeers) {
  Fixture f;
  ASSERT_TRUE(f.apply({op::PeerSelect{f.p}, op::PeerAllowedIp{*parse_prefix("10.1.0.0/16")},
                       op::PeerAllowedIp{*parse_prefix("fd00::/64")}, op::PeerSelect{f.q},
                       op::PeerAllowedIp{*parse_prefix("10.2.0.0/16")}}));
  EXPECT_EQ(f.node.device.peers()[0].allowed_ips.size(), 2u);
  // An allowed IP moves from the peer that had it.
  ASSERT_TRUE(f.apply({op::PeerSelect{f.q}, op::PeerAllowedIp{*parse_prefix("10.1.0.0/16")}}));
  EXPECT_EQ(f.node.device.peers()[0].allowed_ips.size(), 1u);
  ASSERT_TRUE(f.apply({op::PeerSelect{f.q}, op::PeerReplaceAllowedIps{},
                       op::PeerAllowedIp{*parse_prefix("10.3.0.0/16")}}));
  ASSERT_EQ(f.node.device.peers()[1].allowed_ips.size(), 1u);
  EXPECT_EQ(f.node.device.peers()[1].allowed_ips[0].to_string(), "10.3.0.0/16");
  ASSERT_TRUE(f.apply({op::ReplacePeers{}, op::PeerSelect{f.q}}));
  EXPECT_EQ(f.peer_keys(), std::vector<Key>{f.q});
  EXPECT_TRUE(f.node.device.peers()[0].allowed_ips.empty());
}

TEST(DeviceConfig, DeviceSettings) {
  Fixture f;
  ASSERT_TRUE(f.apply({op::ListenPort{51820}, op::Fwmark{7}}));
  EXPECT_EQ(f.node.device.listen_port(), 51820);
  EXPECT_EQ(f.node.device.fwmark(), 7u);
  ASSERT_TRUE(f.apply({op::PrivateKey{f.node.private_key}, op::PrivateKey{Secret<32>()}}));
  EXPECT_FALSE(f.node.device.public_key());  // all zeros removes the key
}

// The operations before a bad line take effect; its error is logged and returned.
TEST(DeviceConfig, ErrorAfterTheGoodLines) {
  Fixture f;
  const std::string text = "IPC error -22: failed to set endpoint x: not an ip:port";
  auto st = f.apply({op::PrivateKey{f.node.private_key}, op::PeerSelect{f.p}}, Error{text});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, text);
  EXPECT_EQ(f.node.log.lines.back(), "ERROR " + text);
  EXPECT_EQ(f.node.device.public_key(), f.node.public_key);
  EXPECT_EQ(f.peer_keys(), std::vector<Key>{f.p});
}

TEST(DeviceConfig, OnlyProtocolVersionOne) {
  Fixture f;
  EXPECT_TRUE(f.apply({op::PeerSelect{f.p}, op::PeerProtocolVersion{1}}));
  auto st = f.apply({op::PeerSelect{f.p}, op::PeerProtocolVersion{2}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "IPC error -22: invalid protocol version: 2");
}

TEST(DeviceConfig, PeerConfiguredOnARunningDeviceStarts) {
  Fixture f;
  f.node.device.up(f.now);
  ASSERT_TRUE(f.apply(
      {op::PrivateKey{f.node.private_key}, op::PeerSelect{f.p}, op::PeerEndpoint{f.endpoint},
       op::PeerAllowedIp{*parse_prefix("10.0.0.9/32")}, op::PeerPersistentKeepalive{5}}));
  // The first keepalive starts the handshake at once.
  auto d = f.node.device.take_outbound();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to, f.endpoint);
  EXPECT_EQ(d->bytes.size(), kInitiationSize);
  // Switching the keepalive on for a running peer without one does the same.
  ASSERT_TRUE(f.apply({op::PeerSelect{f.q}, op::PeerEndpoint{f.endpoint}}));
  EXPECT_FALSE(f.node.device.take_outbound());
  ASSERT_TRUE(f.apply({op::PeerSelect{f.q}, op::PeerPersistentKeepalive{25}}));
  d = f.node.device.take_outbound();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes.size(), kInitiationSize);
}

TEST(DeviceConfig, NewPrivateKeyDropsSessionsAndAPeerWithThatKey) {
  testing::TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  SeededRandom r(77);
  Secret<32> fresh = crypto::generate_private_key(r);
  ParsedConfig add_self{{op::PeerSelect{crypto::public_key_of(fresh)}}, std::nullopt};
  ASSERT_TRUE(net.a.device.apply(add_self, net.now));
  ASSERT_EQ(net.a.device.peers().size(), 2u);
  ParsedConfig c{{op::PrivateKey{fresh}}, std::nullopt};
  ASSERT_TRUE(net.a.device.apply(c, net.now));
  EXPECT_EQ(net.a.device.peers().size(), 1u);
  // b does not know the new key: a's next packet starts a handshake b refuses (once the
  // last handshake is REKEY_TIMEOUT old).
  net.send(net.a, net.b, 2);
  net.advance(5500ms);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{1});
  EXPECT_EQ(net.b.device.drops()[Drop::handshake_refused], 1u);
}

}  // namespace
}  // namespace burrow::wg
