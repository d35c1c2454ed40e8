#include "src/tunnel/workers/open_path.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "lib/wireguard/messages.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel {
namespace {

// A gauge that has seen its thread on a CPU all along, so large batches go to the workers.
struct AlwaysBusy : BusyGauge {
  AlwaysBusy() : BusyGauge([] { return Clock::now().time_since_epoch(); }) { update(Clock::now()); }
};

using testing::LoopThread;

// A data message of `size` bytes whose receiver index says its number. It does not open
// (its tag is not the key's), which the device, not the path, would judge.
wg::Inbound message(const std::shared_ptr<const wg::crypto::TransportKey>& key, uint32_t number,
                    size_t size) {
  Packet p(size);
  uint8_t* b = p.push_back(size);
  std::fill(b, b + size, 0);
  store_le32(b + wg::data::kReceiver, number);
  wg::Inbound in;
  in.datagram = std::move(p);
  in.open_with = key;
  return in;
}

// Stands for the device and the transport: what was delivered, in order, and how the
// receiving was paused.
struct FakeDevice {
  OpenPath::Io io() {
    return {.deliver =
                [this](std::vector<wg::Inbound>& batch, bool) {
                  std::lock_guard lock(mutex);
                  for (const wg::Inbound& in : batch) {
                    EXPECT_NE(in.opened, wg::Opened::not_yet);
                    delivered.push_back(load_le32(in.datagram.data() + wg::data::kReceiver));
                  }
                  changed.notify_all();
                },
            .pause_receiving =
                [this](bool paused) {
                  std::lock_guard lock(mutex);
                  pauses.push_back(paused);
                }};
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return delivered.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> delivered;
  std::vector<bool> pauses;
};

// Batches small and large, the first opened here and the rest on the workers, since
// something is out by then: each is delivered once, in the order it came, and the receiving
// is paused while too many are out and goes on after.
TEST(OpenPath, DeliversInTheOrderTheBatchesCame) {
  LoopThread loop;
  FakeDevice device;
  auto key = std::make_shared<const wg::crypto::TransportKey>(
      Secret<32>{}, wg::crypto::TransportKey::Direction::open);
  AlwaysBusy busy;
  OpenPath path(loop.io, 3, device.io(), busy);
  auto buffer = std::make_shared<int>(0);
  uint32_t next = 0;
  // All on one turn of the loop, so that none comes back before the last is handed over.
  loop.run([&] {
    for (int batch = 0; batch < 200; ++batch) {
      const bool large = batch % 4 != 0;
      std::vector<wg::Inbound> in;
      for (int i = 0; i < (large ? 32 : 2); ++i) {
        in.push_back(message(key, next++, large ? 1400 : 80));
      }
      path.open(in, buffer);
    }
  });
  ASSERT_TRUE(device.wait_for(next));
  loop.run([&] { path.stop(); });
  std::vector<uint32_t> want(next);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(device.delivered, want);
  EXPECT_EQ(device.pauses, (std::vector<bool>{true, false}));
}

// Without workers every batch is opened at once, on the caller.
TEST(OpenPath, WithoutWorkersOpensInline) {
  asio::io_context io;  // never run: nothing may need it
  FakeDevice device;
  auto key = std::make_shared<const wg::crypto::TransportKey>(
      Secret<32>{}, wg::crypto::TransportKey::Direction::open);
  AlwaysBusy busy;
  OpenPath path(io, 0, device.io(), busy);
  std::vector<wg::Inbound> in;
  for (uint32_t i = 0; i < 40; ++i) in.push_back(message(key, i, 1400));
  path.open(in, nullptr);
  EXPECT_EQ(device.delivered.size(), 40u);
  EXPECT_TRUE(device.pauses.empty());
}

}  // namespace
}  // namespace burrow::tunnel
