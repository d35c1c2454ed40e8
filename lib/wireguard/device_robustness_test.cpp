// Outside bytes of every shape thrown at a device: real messages with bytes flipped,
// cut short or grown, and plain noise. Nothing forged may get through, and the tunnel
// must work as before afterwards. (Run it under the asan preset to catch bad reads.)

#include <gtest/gtest.h>

#include "lib/wireguard/device_test_fixture.hpp"

namespace burrow::wg {
namespace {

using namespace std::chrono_literals;

std::vector<std::vector<uint8_t>> capture_real_messages(testing::TwoDevices& net) {
  std::vector<std::vector<uint8_t>> seen;
  net.lose = [&](const testing::Node&, const Datagram& d) {
    seen.emplace_back(d.bytes.bytes().begin(), d.bytes.bytes().end());
    return false;
  };
  net.up();
  net.send(net.a, net.b, 1);
  net.send(net.b, net.a, 2);
  net.send(net.a, net.b, 3, 1420);
  net.lose = nullptr;
  return seen;  // initiation, response, data both ways
}

TEST(DeviceRobustness, MangledAndRandomDatagrams) {
  testing::TwoDevices net(true);
  auto templates = capture_real_messages(net);
  ASSERT_GE(templates.size(), 4u);
  SeededRandom random(2024);
  const AddrPort stranger{IpAddress::v4({203, 0, 113, 9}), 999};
  for (int i = 0; i < 30000; ++i) {
    std::vector<uint8_t> bytes;
    if (i % 5 == 0) {
      bytes.resize(random.below(200));
      random.fill(bytes);
      if (!bytes.empty() && i % 2) bytes[0] = uint8_t(1 + random.below(4));
      if (bytes.size() >= 4 && i % 3) bytes[1] = bytes[2] = bytes[3] = 0;
    } else {
      bytes = templates[random.below(uint32_t(templates.size()))];
      for (uint32_t flips = 1 + random.below(3); flips-- > 0;) {
        bytes[random.below(uint32_t(bytes.size()))] ^= uint8_t(1 + random.below(255));
      }
      if (i % 7 == 0) bytes.resize(random.below(uint32_t(bytes.size()) + 40));
    }
    testing::Node& target = i % 2 ? net.a : net.b;
    target.device.put_inbound(Packet::copy_of(bytes), i % 3 ? stranger : net.a.address, net.now);
    net.pump();
    if (i % 1000 == 0) net.advance(100ms);
  }
  // Only the three real packets ever arrived; forged or replayed bytes never did.
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(net.got_a, std::vector<uint32_t>{2});
  // The tunnel still works, in both directions.
  net.advance(10s);
  net.send(net.a, net.b, 4);
  net.send(net.b, net.a, 5);
  EXPECT_EQ(net.got_b, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(net.got_a, (std::vector<uint32_t>{2, 5}));
}

}  // namespace
}  // namespace burrow::wg
