#include "src/tunnel/batch_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace burrow::tunnel {
namespace {

std::vector<int> numbers(int first, int count) {
  std::vector<int> batch;
  for (int i = 0; i < count; ++i) batch.push_back(first + i);
  return batch;
}

// Batches overlap in the first step, yet come through the second whole and in order;
// drain() returns only once all are done, and what is still queued when the workers go
// is done before they do.
TEST(BatchWorkers, OverlapThenFinishInOrderDrainAndFinishOnExit) {
  std::mutex mutex;
  std::vector<int> done;
  std::set<unsigned> workers_seen;
  std::atomic<int> in_first_step{0}, most_at_once{0};
  std::atomic<bool> hold{true};
  auto first = [&](std::vector<int>& batch, unsigned worker) {
    const int now = ++in_first_step;
    for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    while (hold.load()) std::this_thread::yield();
    // Later batches finish their first step sooner, to tempt them to overtake.
    std::this_thread::sleep_for(std::chrono::microseconds(200 - batch.front() % 200));
    for (int& x : batch) x = -x;
    --in_first_step;
    std::lock_guard lock(mutex);
    workers_seen.insert(worker);
  };
  auto second = [&](std::vector<int>& batch, unsigned) {
    std::lock_guard lock(mutex);
    for (int x : batch) done.push_back(-x);
  };
  {
    BatchWorkers<int> workers("test", 2, first, second);
    EXPECT_TRUE(workers.idle());
    for (int b = 0; b < 10; ++b) {
      std::vector<int> batch = numbers(b * 20, 20);
      workers.post(batch);
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_FALSE(workers.idle());
    while (most_at_once.load() < 2) std::this_thread::yield();  // both hold a batch
    hold = false;
    workers.drain();
    EXPECT_TRUE(workers.idle());
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(done, numbers(0, 200));
      EXPECT_EQ(workers_seen, (std::set<unsigned>{0, 1}));
    }
    hold = true;
    std::vector<int> last = numbers(200, 5);
    workers.post(last);
    hold = false;
  }
  EXPECT_EQ(done, numbers(0, 205));
}

}  // namespace
}  // namespace burrow::tunnel
