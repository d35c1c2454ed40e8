#include "lib/netstack/tcp/handshake.hpp"

#include <gtest/gtest.h>

namespace burrow::net {
namespace {

const IpAddress kV4 = IpAddress::v4({10, 0, 0, 1});
const IpAddress kV6 = *parse_ip("fd00::1");

TEST(Negotiation, MssFollowsTheMtuAndTheFamily) {
  struct Case {
    size_t mtu;
    bool v6;
    uint16_t mss;
  };
  const Case cases[] = {
      {1420, false, 1380},   {1420, true, 1360},    // the tunnel
      {576, false, 536},     {1280, true, 1220},    // each family's minimum MTU: its default MSS
      {65535, false, 65495}, {65600, true, 65535},  // the option has 16 bits
      {40, false, 0},        {50, true, 0},         // no room for any payload
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mss_for_mtu(c.mtu, c.v6 ? kV6 : kV4), c.mss) << c.mtu << (c.v6 ? " v6" : " v4");
  }
  EXPECT_EQ(default_mss(kV4), mss_for_mtu(576, kV4));
  EXPECT_EQ(default_mss(kV6), mss_for_mtu(1280, kV6));
}

TEST(Negotiation, WindowShiftIsTheLeastThatAdvertisesTheWholeBuffer) {
  struct Case {
    size_t buffer_max;
    uint8_t shift;
  };
  const Case cases[] = {
      {65535, 0}, {65536, 1}, {4 << 20, 7}, {size_t(65535) << 14, 14}, {size_t(1) << 40, 14},
  };
  for (const Case& c : cases) {
    TcpConfig config;
    config.receive_buffer_max = c.buffer_max;
    EXPECT_EQ(receive_window_shift(config), c.shift) << c.buffer_max;
  }
}

}  // namespace
}  // namespace burrow::net
