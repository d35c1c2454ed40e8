#include "src/tunnel/testing/echo_packet_device.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/wire/checksum.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel::testing {
namespace {

Packet echo_request(const IpAddress& src, const IpAddress& dst, size_t payload) {
  return icmp_echo_request(src, dst, 7, payload);
}

TEST(EchoPacketDevice, AnswersRequestsToItsAddressesOnly) {
  const IpAddress me4 = IpAddress::v4({10, 0, 0, 1}), peer4 = IpAddress::v4({10, 0, 0, 2});
  const IpAddress me6 = *parse_ip("fd00::1"), peer6 = *parse_ip("fd00::2");
  EchoPacketDevice dev({me4, me6});
  int wakeups = 0;
  dev.on_outbound([&] { ++wakeups; });

  for (auto [src, dst] : {std::pair{peer4, me4}, std::pair{peer6, me6}}) {
    for (size_t payload : {0, 1, 56, 1372}) {
      dev.put_inbound(echo_request(src, dst, payload), Instant{});
      auto reply = dev.take_outbound();
      ASSERT_TRUE(reply);
      EXPECT_FALSE(dev.take_outbound());
      // The reply is the request with the addresses swapped and the reply type.
      Packet want = echo_request(dst, src, payload);
      uint8_t* w = want.data();
      const size_t ip = src.is4() ? 20 : 40;
      w[ip] = src.is4() ? 0 : 129;
      w[src.is4() ? 8 : 7] = 64;
      if (src.is4()) {
        store_be16(w + 10, 0);
        store_be16(w + 10, net::internet_checksum({w, 20}));
      }
      uint32_t sum = src.is4() ? 0 : net::pseudo_header_sum(dst, src, 58, uint32_t(8 + payload));
      store_be16(w + ip + 2, 0);
      store_be16(w + ip + 2, net::checksum_finish(net::checksum_add({w + ip, 8 + payload}, sum)));
      ASSERT_EQ(reply->size(), want.size());
      EXPECT_TRUE(std::equal(want.data(), want.data() + want.size(), reply->data()));
    }
  }
  EXPECT_EQ(dev.answered(), 8u);
  EXPECT_EQ(wakeups, 8);

  dev.put_inbound(echo_request(peer4, IpAddress::v4({10, 0, 0, 9}), 8), Instant{});  // not ours
  EXPECT_FALSE(dev.take_outbound());
  EXPECT_EQ(dev.others().size(), 1u);
}

}  // namespace
}  // namespace burrow::tunnel::testing
