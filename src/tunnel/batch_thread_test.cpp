#include "src/tunnel/batch_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace burrow::tunnel {
namespace {

std::vector<int> numbers(int first, int count) {
  std::vector<int> batch;
  for (int i = 0; i < count; ++i) batch.push_back(first + i);
  return batch;
}

// Batches are worked through whole and in order, drain() returns only once all are done,
// and what is still queued when the thread goes is done before it does.
TEST(BatchThread, WorksInOrderDrainsAndFinishesOnExit) {
  std::mutex mutex;
  std::vector<int> done;
  std::atomic<bool> hold{true};
  auto record = [&](std::vector<int>& batch) {
    while (hold.load()) std::this_thread::yield();
    std::lock_guard lock(mutex);
    done.insert(done.end(), batch.begin(), batch.end());
  };
  {
    BatchThread<int> worker("test-batches", record);
    EXPECT_TRUE(worker.idle());
    for (int b = 0; b < 10; ++b) {
      std::vector<int> batch = numbers(b * 20, 20);
      worker.post(batch);
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_FALSE(worker.idle());
    hold = false;
    worker.drain();
    EXPECT_TRUE(worker.idle());
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(done, numbers(0, 200));
    }
    hold = true;
    std::vector<int> last = numbers(200, 5);
    worker.post(last);
    hold = false;
  }
  EXPECT_EQ(done, numbers(0, 205));
}

}  // namespace
}  // namespace burrow::tunnel
