#include "src/tunnel/testing/echo_packet_device.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/wire/checksum.hpp"

namespace burrow::tunnel::testing {
namespace {

// An echo request as ping sends it: header, identifier 0x1234, sequence 7, payload.
Packet echo_request(const IpAddress& src, const IpAddress& dst, size_t payload) {
  const bool v4 = src.is4();
  const size_t ip = v4 ? 20 : 40, total = ip + 8 + payload;
  Packet p(total);
  uint8_t* b = p.push_back(total);
  std::fill(b, b + total, 0);
  for (size_t i = 0; i < payload; ++i) b[ip + 8 + i] = uint8_t(i);
  if (v4) {
    b[0] = 0x45;
    store_be16(b + 2, uint16_t(total));
    b[8] = 63;
    b[9] = 1;
    std::copy(src.wire(), src.wire() + 4, b + 12);
    std::copy(dst.wire(), dst.wire() + 4, b + 16);
    store_be16(b + 10, net::internet_checksum({b, 20}));
    b[20] = 8;
  } else {
    b[0] = 0x60;
    store_be16(b + 4, uint16_t(8 + payload));
    b[6] = 58;
    b[7] = 63;
    std::copy(src.wire(), src.wire() + 16, b + 8);
    std::copy(dst.wire(), dst.wire() + 16, b + 24);
    b[40] = 128;
  }
  store_be16(b + ip + 4, 0x1234);
  store_be16(b + ip + 6, 7);
  uint32_t sum = v4 ? 0 : net::pseudo_header_sum(src, dst, 58, uint32_t(8 + payload));
  store_be16(b + ip + 2, net::checksum_finish(net::checksum_add({b + ip, 8 + payload}, sum)));
  return p;
}

TEST(EchoPacketDevice, AnswersRequestsToItsAddressesOnly) {
  const IpAddress me4 = IpAddress::v4({10, 0, 0, 1}), peer4 = IpAddress::v4({10, 0, 0, 2});
  const IpAddress me6 = *parse_ip("fd00::1"), peer6 = *parse_ip("fd00::2");
  EchoPacketDevice dev({me4, me6});
  int wakeups = 0;
  dev.on_readable([&] { ++wakeups; });

  for (auto [src, dst] : {std::pair{peer4, me4}, std::pair{peer6, me6}}) {
    for (size_t payload : {0, 1, 56, 1372}) {
      dev.write(echo_request(src, dst, payload));
      auto reply = dev.read();
      ASSERT_TRUE(reply);
      EXPECT_FALSE(dev.read());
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

  dev.write(echo_request(peer4, IpAddress::v4({10, 0, 0, 9}), 8));  // not ours
  EXPECT_FALSE(dev.read());
  EXPECT_EQ(dev.others().size(), 1u);
}

}  // namespace
}  // namespace burrow::tunnel::testing
