#include "lib/wireguard/device.hpp"

#include <gtest/gtest.h>

#include "lib/wireguard/device_test_fixture.hpp"

namespace burrow::wg {
namespace {

using namespace std::chrono_literals;
using testing::TwoDevices;

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

class DeviceExchange : public ::testing::TestWithParam<bool> {};

// The first packet waits for the handshake it starts, then goes; the answer comes back on
// the responder's session once the initiator's data has confirmed it.
TEST_P(DeviceExchange, HandshakeThenDataBothWays) {
  TwoDevices net(GetParam());
  net.up();
  EXPECT_TRUE(net.sent.empty());  // no keepalive interval: nothing until there is data
  net.send(net.a, net.b, 1);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{1});
  EXPECT_EQ(net.count_sent('a', kInitiationSize), 1);
  EXPECT_EQ(net.count_sent('b', kResponseSize), 1);
  net.send(net.b, net.a, 2);
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{2});
  // Padded to 16: 100 bytes travel as 112 + 32.
  EXPECT_EQ(net.count_sent('a', 112 + 32), 1);
  EXPECT_EQ(net.count_sent('b', 112 + 32), 1);
  auto peers = net.b.device.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint, net.a.address);  // learnt from authentic packets
  EXPECT_EQ(peers[0].has_preshared_key, GetParam());
  EXPECT_TRUE(peers[0].last_handshake);
  EXPECT_EQ(peers[0].rx_bytes, kInitiationSize + 144);
  EXPECT_EQ(peers[0].tx_bytes, kResponseSize + 144);
  EXPECT_EQ(net.a.log.count("handshake complete"), 1);
  EXPECT_EQ(net.b.log.count("confirmed by the peer"), 1);
}

// Traffic in both directions for 10 minutes: sessions are renewed again and again, and
// no packet is lost across the changes of keys.
TEST_P(DeviceExchange, NoPacketLostOverRekeys) {
  TwoDevices net(GetParam());
  net.up();
  uint32_t tag = 0;
  for (int second = 0; second < 600; ++second) {
    net.send(net.a, net.b, tag);
    net.send(net.b, net.a, tag);
    ++tag;
    net.advance(1s);
  }
  EXPECT_EQ(net.got_b, range(0, tag));
  EXPECT_EQ(net.got_a, range(0, tag));
  // The initiator rekeys every 120 s; the responder never does on age.
  EXPECT_GE(net.a.log.count("handshake initiation sent"), 4);
  EXPECT_EQ(net.b.log.count("handshake initiation sent"), 0);
  EXPECT_EQ(net.a.device.drops()[Drop::bad_tag] + net.b.device.drops()[Drop::bad_tag], 0u);
  EXPECT_EQ(net.a.device.drops()[Drop::expired_key] + net.b.device.drops()[Drop::expired_key], 0u);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPsk, DeviceExchange, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPsk" : "WithoutPsk"; });

TEST(Device, PresharedKeyMismatchGetsNoSession) {
  TwoDevices net(true);
  ParsedConfig c;
  c.ops.push_back(op::PeerSelect{net.a.public_key});
  c.ops.push_back(op::PeerPresharedKey{Secret<32>()});
  ASSERT_TRUE(net.b.device.apply(c, net.now));
  net.up();
  net.send(net.a, net.b, 1);
  EXPECT_TRUE(net.got_b.empty());
  EXPECT_EQ(net.a.device.drops()[Drop::handshake_refused], 1u);
}

// The responder keeps its new session in reserve until the initiator has sent on it.
TEST(Device, ResponderWaitsForConfirmation) {
  TwoDevices net;
  net.up();
  // The initiator's first packet on the session is lost.
  net.lose = [&](const testing::Node& from, const Datagram& d) {
    return &from == &net.a && load_le32(d.bytes.data()) == 4;
  };
  net.send(net.a, net.b, 1);
  net.lose = nullptr;
  EXPECT_EQ(net.a.device.handshakes_completed(), 1u) << "the initiator has its response";
  EXPECT_EQ(net.b.device.handshakes_completed(), 0u) << "the responder waits for data";
  size_t before = net.sent.size();
  net.send(net.b, net.a, 2);
  EXPECT_EQ(net.sent.size(), before);  // staged: nothing on the wire, no new handshake
  EXPECT_TRUE(net.got_a.empty());
  net.send(net.a, net.b, 3);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{3});
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{2});  // sent as soon as the session was confirmed
  EXPECT_EQ(net.b.device.handshakes_completed(), 1u);
}

// Packets sealed on a session that was replaced while they travelled still open.
TEST(Device, PacketsInFlightOverARekeyArrive) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.advance(121s);
  std::vector<Datagram> held;
  net.lose = [&](const testing::Node& from, const Datagram& d) {
    if (&from != &net.a || load_le32(d.bytes.data()) != 4 || d.bytes.size() == kKeepaliveSize) {
      return false;
    }
    held.push_back(Datagram{Packet::copy_of(d.bytes.bytes()), d.to});
    return true;
  };
  net.send(net.a, net.b, 2);  // sealed on the old session; starts the rekey
  net.lose = nullptr;
  EXPECT_EQ(net.a.log.count("handshake initiation sent"), 2);
  net.send(net.a, net.b, 3);  // on the new one
  ASSERT_EQ(held.size(), 1u);
  net.b.device.put_inbound(std::move(held[0].bytes), net.a.address, net.now);
  net.pump();
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 3, 2}));
}

// A data message taken to be sealed elsewhere keeps its session's key: sealed after the
// device went down and wiped its sessions, it still opens at the peer. Taken sealed, the
// device's own way, it is the same bytes.
TEST(Device, AMessageTakenUnsealedOutlivesItsSession) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  const Packet inner = testing::ip_packet(net.a.tunnel, net.b.tunnel, 2, 1000);
  net.a.device.put_outbound(Packet::copy_of(inner.bytes()), net.now);
  std::optional<Outbound> taken = net.a.device.take_outbound_unsealed();
  ASSERT_TRUE(taken && taken->seal_with);
  // Until it is sealed, the packet inside can be read, padded to a multiple of 16.
  const Bytes readable = taken->inner();
  ASSERT_EQ(readable.size(), (inner.size() + 15) / 16 * 16);
  EXPECT_TRUE(std::equal(inner.bytes().begin(), inner.bytes().end(), readable.begin()));
  const std::vector<uint8_t> plain(taken->datagram.bytes.bytes().begin(),
                                   taken->datagram.bytes.bytes().end());
  net.a.device.down();  // every session wiped
  taken->seal(1);
  EXPECT_FALSE(taken->seal_with);
  EXPECT_TRUE(taken->inner().empty());
  EXPECT_NE(std::vector<uint8_t>(taken->datagram.bytes.bytes().begin(),
                                 taken->datagram.bytes.bytes().end()),
            plain);
  net.b.device.put_inbound(std::move(taken->datagram.bytes), net.a.address, net.now);
  net.pump();
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 2}));
}

// A data message opened on another thread counts only when it is given back: the replay
// window moves for authentic ones only, in any order within the window, and a message whose
// session ended in between is dropped. Messages left where they were received (4 and 5)
// are opened out of there, and those bytes stay as they came.
TEST(Device, DataOpenedElsewhereCountsWhenGivenBack) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  std::vector<Inbound> taken;
  std::optional<Packet> genuine_3;
  std::vector<std::vector<uint8_t>> received;
  received.reserve(2);
  for (uint32_t tag : {2, 3, 4, 5}) {
    net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, net.b.tunnel, tag, 1000), net.now);
    std::optional<Datagram> d = net.a.device.take_outbound();
    ASSERT_TRUE(d);
    if (tag == 3) {
      genuine_3.emplace(d->bytes.size());
      genuine_3->append(d->bytes.bytes());
      d->bytes.data()[40] ^= 1;
    }
    std::optional<Inbound> in;
    if (tag < 4) {
      in = net.b.device.put_inbound_unopened(std::move(d->bytes), net.a.address, net.now);
    } else {
      const Bytes bytes = received.emplace_back(d->bytes.bytes().begin(), d->bytes.bytes().end());
      in = net.b.device.put_inbound_unopened(bytes, net.a.address, net.now);
    }
    ASSERT_TRUE(in);
    taken.push_back(std::move(*in));
  }
  const std::vector<std::vector<uint8_t>> as_received = received;
  for (Inbound& in : taken) in.open(1);
  EXPECT_EQ(taken[1].opened, Opened::forged);
  EXPECT_EQ(taken[0].opened, Opened::authentic);
  EXPECT_EQ(received, as_received);
  net.b.device.put_opened(std::move(taken[2]), net.now);
  net.b.device.put_opened(std::move(taken[0]), net.now);
  net.b.device.put_opened(std::move(taken[1]), net.now);
  net.b.device.put_inbound(std::move(*genuine_3), net.a.address, net.now);
  net.pump();
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 4, 2, 3}));
  EXPECT_EQ(net.b.device.drops()[Drop::bad_tag], 1u);

  net.b.device.down();  // its sessions end; the one message still out was opened for one
  net.b.device.up(net.now);
  net.b.device.put_opened(std::move(taken[3]), net.now);
  net.pump();
  EXPECT_EQ(net.got_b.size(), 4u);
  EXPECT_EQ(net.b.device.drops()[Drop::unknown_index], 1u);
}

// Both sides start a handshake at the same moment: each answers the other's, neither
// response finds its initiation, and the next retry settles on one session.
TEST(Device, CrossingInitiationsSettle) {
  TwoDevices net;
  ParsedConfig c;
  c.ops.push_back(op::PeerSelect{net.a.public_key});
  c.ops.push_back(op::PeerEndpoint{net.a.address});
  ASSERT_TRUE(net.b.device.apply(c, net.now));
  net.up();
  net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, net.b.tunnel, 1), net.now);
  net.b.device.put_outbound(testing::ip_packet(net.b.tunnel, net.a.tunnel, 2), net.now);
  net.pump();
  net.advance(6s);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{1});
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{2});
}

TEST(Device, DuplicateAndTamperedDataAreDropped) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, net.b.tunnel, 2), net.now);
  auto d = net.a.device.take_outbound();
  ASSERT_TRUE(d);
  Packet copy = Packet::copy_of(d->bytes.bytes());
  Packet tampered = Packet::copy_of(d->bytes.bytes());
  tampered.data()[40] ^= 1;
  net.b.device.put_inbound(std::move(tampered), net.a.address, net.now);
  net.b.device.put_inbound(std::move(d->bytes), net.a.address, net.now);
  net.b.device.put_inbound(std::move(copy), net.a.address, net.now);
  net.pump();
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(net.b.device.drops()[Drop::bad_tag], 1u);
  EXPECT_EQ(net.b.device.drops()[Drop::replayed], 1u);
}

TEST(Device, AllowedIpsRouteOutAndFilterIn) {
  TwoDevices net;
  net.up();
  // No peer owns 10.9.9.9: dropped before any handshake.
  net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, IpAddress::v4({10, 9, 9, 9}), 1),
                            net.now);
  net.pump();
  EXPECT_TRUE(net.sent.empty());
  EXPECT_EQ(net.a.device.drops()[Drop::no_route], 1u);
  // A source the receiver does not allow for this peer.
  net.a.device.put_outbound(testing::ip_packet(IpAddress::v4({10, 0, 0, 99}), net.b.tunnel, 2),
                            net.now);
  net.pump();
  EXPECT_TRUE(net.got_b.empty());
  EXPECT_EQ(net.b.device.drops()[Drop::wrong_source], 1u);
  net.send(net.a, net.b, 3);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{3});
}

TEST(Device, EndpointFollowsAuthenticPackets) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  const AddrPort moved{IpAddress::v4({198, 51, 100, 7}), 40001};
  net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, net.b.tunnel, 2), net.now);
  auto d = net.a.device.take_outbound();
  // Garbage from the new address changes nothing; the authentic packet moves the peer.
  Packet junk(40);
  std::fill_n(junk.push_back(40), 40, 0);
  junk.data()[0] = 4;
  net.b.device.put_inbound(std::move(junk), moved, net.now);
  EXPECT_EQ(net.b.device.peers()[0].endpoint, net.a.address);
  net.b.device.put_inbound(std::move(d->bytes), moved, net.now);
  EXPECT_EQ(net.b.device.peers()[0].endpoint, moved);
  net.b.device.put_outbound(testing::ip_packet(net.b.tunnel, net.a.tunnel, 3), net.now);
  auto reply = net.b.device.take_outbound();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, moved);
}

TEST(Device, StagedPacketsAreBoundedAndSentOldestFirst) {
  TwoDevices net;
  net.up();
  net.lose = [](const testing::Node&, const Datagram&) { return true; };  // b is away
  for (uint32_t i = 0; i < kMaxStagedPackets + 10; ++i) net.send(net.a, net.b, i);
  net.lose = nullptr;
  net.advance(6s);  // the retry gets through
  EXPECT_EQ(net.got_b, range(10, kMaxStagedPackets + 10));
  EXPECT_EQ(net.a.device.drops()[Drop::staged_overflow], 10u);
}

TEST(Device, DownWipesSessionsAndUpStartsAgain) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.a.device.down();
  net.send(net.a, net.b, 2);
  EXPECT_EQ(net.a.device.drops()[Drop::down], 1u);
  EXPECT_EQ(net.a.device.next_deadline(), kNever);
  net.advance(10s);
  net.a.device.up(net.now);
  net.send(net.a, net.b, 3);
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(net.a.log.count("handshake initiation sent"), 2);
}

// Under a flood of initiations the responder answers with cookies; the initiator's next
// initiation carries mac2 and is accepted even while the flood goes on.
TEST(Device, CookieUnderLoad) {
  TwoDevices net;
  net.up();
  net.lose = [](const testing::Node& from, const Datagram&) { return from.address.port == 40000; };
  net.a.device.put_outbound(testing::ip_packet(net.a.tunnel, net.b.tunnel, 1), net.now);
  auto initiation = net.a.device.take_outbound();
  ASSERT_TRUE(initiation);
  auto flood = [&] {
    for (int i = 0; i <= LoadMeter::kHandshakesPerSecond; ++i) {
      net.b.device.put_inbound(Packet::copy_of(initiation->bytes.bytes()), net.a.address, net.now);
    }
  };
  flood();
  // b answers the message past the limit with a cookie reply to a.
  std::optional<Datagram> reply;
  while (auto d = net.b.device.take_outbound()) {
    if (load_le32(d->bytes.data()) == 3) reply = std::move(d);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, net.a.address);
  net.a.device.put_inbound(std::move(reply->bytes), net.b.address, net.now);
  EXPECT_EQ(net.a.log.count("cookie reply received"), 1);
  net.lose = nullptr;
  net.advance(5s);
  EXPECT_TRUE(net.got_b.empty());  // the retry is due a moment later
  // The flood goes on; the retry with mac2 gets through at its time.
  for (int i = 0; i < 500 && net.got_b.empty(); ++i) {
    flood();
    while (net.b.device.take_outbound()) {
    }
    net.advance(1ms);
  }
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{1});
}

// Timer rules, on the fake clock.

TEST(DeviceTimers, RetryEveryFiveSecondsThenGiveUp) {
  TwoDevices net;
  net.up();
  net.lose = [](const testing::Node&, const Datagram&) { return true; };
  net.send(net.a, net.b, 1);
  net.advance(200s);
  std::vector<Instant> tries;
  for (const auto& s : net.sent) {
    if (s.from == 'a' && s.size == kInitiationSize) tries.push_back(s.at);
  }
  ASSERT_EQ(tries.size(), 20u);  // the first and 19 retries, about 100 s
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i] - tries[i - 1], 5s);
    EXPECT_LE(tries[i] - tries[i - 1], 5s + kRekeyJitterMax);
  }
  EXPECT_EQ(net.a.log.count("after 20 tries; giving up"), 1);
  EXPECT_EQ(net.a.device.drops()[Drop::gave_up], 1u);
  // The staged packet went with the give-up: b coming back later does not receive it.
  net.lose = nullptr;
  net.send(net.a, net.b, 2);
  EXPECT_EQ(net.got_b, std::vector<uint32_t>{2});
}

// A peer started with a keepalive interval sends a keepalive at once, which starts the
// handshake; the keepalive itself follows on the new session.
TEST(DeviceTimers, PersistentKeepaliveAtStartAndWhenIdle) {
  TwoDevices net(false, 5);
  net.up();
  EXPECT_EQ(net.count_sent('a', kInitiationSize), 1);
  EXPECT_EQ(net.count_sent('a', kKeepaliveSize), 1);
  EXPECT_EQ(net.b.log.count("keepalive received"), 1);
  net.advance(21s);
  EXPECT_EQ(net.count_sent('a', kKeepaliveSize), 5);  // one every 5 s of silence
  EXPECT_EQ(net.count_sent('b', kKeepaliveSize), 0);  // keepalives need no answer
}

// With a keepalive interval the client never gives up: after any absence of the server,
// or a restart that lost its sessions, the tunnel comes back by itself.
TEST(DeviceTimers, PersistentKeepaliveRecoversAfterServerAbsence) {
  TwoDevices net(false, 5);
  net.up();
  net.send(net.a, net.b, 1);
  net.lose = [](const testing::Node&, const Datagram&) { return true; };
  net.advance(400s);
  // Still trying long after a plain peer would have given up.
  Instant last_try{};
  for (const auto& s : net.sent) {
    if (s.from == 'a' && s.size == kInitiationSize) last_try = s.at;
  }
  EXPECT_GE(last_try, net.now - 6s);
  net.lose = nullptr;
  net.advance(6s);
  net.send(net.a, net.b, 2);
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 2}));
}

TEST(DeviceTimers, ServerRestartIsRecovered) {
  TwoDevices net(false, 5);
  net.up();
  net.send(net.a, net.b, 1);
  net.advance(30s);
  // The server loses all state and comes back with the same configuration.
  net.b.device.down();
  net.b.device.up(net.now);
  net.advance(200s);
  net.send(net.a, net.b, 2);
  net.send(net.b, net.a, 3);
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{3});
}

TEST(DeviceTimers, KeepaliveAfterTenSecondsOfReceiveOnly) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  const int before = net.count_sent('b', kKeepaliveSize);
  net.advance(9s);
  EXPECT_EQ(net.count_sent('b', kKeepaliveSize), before);
  net.advance(2s);
  EXPECT_EQ(net.count_sent('b', kKeepaliveSize), before + 1);
  // Data going back in time cancels it.
  net.send(net.a, net.b, 2);
  net.advance(5s);
  net.send(net.b, net.a, 3);
  net.advance(10s);
  EXPECT_EQ(net.count_sent('b', kKeepaliveSize), before + 1);
}

TEST(DeviceTimers, NewHandshakeWhenSentDataGetsNoAnswer) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.advance(1s);
  net.lose = [](const testing::Node& from, const Datagram&) { return from.address.port != 40000; };
  net.send(net.a, net.b, 2);  // b's answers (keepalives) are lost from now on
  net.advance(14s);
  EXPECT_EQ(net.a.log.count("nothing heard back for 15 s"), 0);
  net.advance(1500ms);
  EXPECT_EQ(net.a.log.count("nothing heard back for 15 s"), 1);
}

TEST(DeviceTimers, RejectAfterTimeNeedsNewSession) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.advance(181s);
  EXPECT_EQ(net.a.log.count("expired"), 1);
  net.send(net.b, net.a, 2);  // b may not use the old session any more either
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{2});
  EXPECT_EQ(
      net.a.log.count("handshake initiation sent") + net.b.log.count("handshake initiation sent"),
      2);
}

TEST(DeviceTimers, KeysAreWipedAfterLongSilence) {
  TwoDevices net;
  net.up();
  net.send(net.a, net.b, 1);
  net.advance(541s);
  EXPECT_EQ(net.a.log.count("wiping every key"), 1);
  EXPECT_EQ(net.a.device.next_deadline(), kNever);
}

}  // namespace
}  // namespace burrow::wg
