#include "src/tunnel/workers/batch_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// With lanes, each lane's items keep their order from batch to batch, while two workers are
// in the second step at once on different lanes: batch 0's lane 1 waits there until batch
// 1's lane 0 has begun, which could not happen if batches still took turns whole.
TEST(BatchWorkers, LanesKeepTheirOrderAndPassEachOther) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> by_lane[2];
  bool later_batch_began = false;
  bool passed = false;
  auto second = [&](std::vector<int>& items, unsigned) {
    std::unique_lock lock(mutex);
    const int lane = items.front() % 2;
    for (int x : items) by_lane[lane].push_back(x);
    if (lane == 0 && items.front() >= 100) later_batch_began = true;
    changed.notify_all();
    if (lane == 1 && items.front() < 100) {
      passed = changed.wait_for(lock, std::chrono::seconds(10), [&] { return later_batch_began; });
    }
  };
  BatchWorkers<int> workers("test", 2, [](std::vector<int>&, unsigned) {}, second,
                            {2, [](const int& x) { return unsigned(x % 2); }});
  for (int b = 0; b < 6; ++b) {
    std::vector<int> batch = numbers(b * 100, 10);
    workers.post(batch);
  }
  workers.drain();
  EXPECT_TRUE(passed);
  for (int lane = 0; lane < 2; ++lane) {
    std::vector<int> want;
    for (int b = 0; b < 6; ++b) {
      for (int i = lane; i < 10; i += 2) want.push_back(b * 100 + i);
    }
    EXPECT_EQ(by_lane[lane], want) << "lane " << lane;
  }
}

// A worker whose lane is busy leaves its part there for the worker in it and goes on:
// while lane 0's first part is held in the second step, every later batch's lane 1 goes
// through, and lane 0's parts follow in order once it is let go.
TEST(BatchWorkers, ABusyLaneHoldsNoOtherLane) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> by_lane[2];
  bool let_go = false;
  auto second = [&](std::vector<int>& items, unsigned) {
    std::unique_lock lock(mutex);
    const int lane = items.front() % 2;
    for (int x : items) by_lane[lane].push_back(x);
    changed.notify_all();
    if (lane == 0 && items.front() == 0) {
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return let_go; });
    }
  };
  BatchWorkers<int> workers("test", 2, [](std::vector<int>&, unsigned) {}, second,
                            {2, [](const int& x) { return unsigned(x % 2); }});
  for (int b = 0; b < 6; ++b) {
    std::vector<int> batch = numbers(b * 100, 4);
    workers.post(batch);
  }
  std::vector<int> want[2];
  for (int b = 0; b < 6; ++b) {
    for (int i = 0; i < 4; ++i) want[i % 2].push_back(b * 100 + i);
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return by_lane[1].size() == want[1].size();
    })) << "lane 1 waited for lane 0";
    EXPECT_EQ(by_lane[0], (std::vector<int>{0, 2}));
    let_go = true;
    changed.notify_all();
  }
  workers.drain();
  EXPECT_EQ(by_lane[0], want[0]);
  EXPECT_EQ(by_lane[1], want[1]);
}

}  // namespace
}  // namespace burrow::tunnel
