#include "src/tunnel/wire_sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace burrow::tunnel {
namespace {

// A batch of unsealed datagrams whose first byte numbers them.
std::vector<wg::Outbound> batch_of(uint8_t first, size_t count) {
  std::vector<wg::Outbound> batch;
  for (size_t i = 0; i < count; ++i) {
    Packet p(1);
    *p.push_back(1) = uint8_t(first + i);
    batch.push_back(wg::Outbound{Datagram{std::move(p), AddrPort{}}, nullptr});
  }
  return batch;
}

// Batches go out whole and in order, drain() returns only once all are sent, and what is
// still queued when the sender goes is sent before it does.
TEST(WireSender, SendsInOrderDrainsAndFinishesOnExit) {
  std::mutex mutex;
  std::vector<uint8_t> sent;
  std::atomic<bool> hold{true};
  auto record = [&](std::vector<Datagram>& batch) {
    while (hold.load()) std::this_thread::yield();
    std::lock_guard lock(mutex);
    for (const Datagram& d : batch) sent.push_back(d.bytes.data()[0]);
  };
  {
    WireSender wire(record);
    EXPECT_TRUE(wire.idle());
    for (uint8_t b = 0; b < 10; ++b) {
      std::vector<wg::Outbound> batch = batch_of(uint8_t(b * 20), 20);
      wire.post(batch);
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_FALSE(wire.idle());
    hold = false;
    wire.drain();
    EXPECT_TRUE(wire.idle());
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(sent.size(), 200u);
      for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], uint8_t(i)) << i;
    }
    hold = true;
    std::vector<wg::Outbound> last = batch_of(200, 5);
    wire.post(last);
    hold = false;
  }
  EXPECT_EQ(sent.size(), 205u);
  EXPECT_EQ(sent.back(), 204);
}

}  // namespace
}  // namespace burrow::tunnel
