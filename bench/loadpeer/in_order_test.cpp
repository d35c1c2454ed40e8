#include "bench/loadpeer/in_order.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace burrow::loadpeer {
namespace {

// Threads take numbered batches from one source, work on them side by side for uneven
// times, and let them out in turn: out in the order taken, never two at once, and nobody
// left waiting (the test would hang).
TEST(InOrder, BatchesTakenBySeveralThreadsLeaveInTheOrderTaken) {
  constexpr uint64_t kBatches = 20000;
  constexpr int kThreads = 4;
  InOrder order;
  std::vector<uint64_t> out;  // written only in turn
  std::atomic<bool> overlapped{false};
  std::atomic<int> in_turn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      std::minstd_rand random(unsigned(w) + 1);
      for (;;) {
        uint64_t ticket;
        {
          std::lock_guard source(order.source());
          ticket = order.take();
        }
        if (ticket >= kBatches) {
          order.wait_turn(ticket);
          order.done(ticket);
          return;
        }
        if (random() % 8 == 0) std::this_thread::yield();
        order.wait_turn(ticket);
        if (in_turn.fetch_add(1) != 0) overlapped = true;
        out.push_back(ticket);
        in_turn.fetch_sub(1);
        order.done(ticket);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped) << "two batches were let out at once";
  ASSERT_EQ(out.size(), kBatches);
  for (uint64_t i = 0; i < kBatches; ++i) ASSERT_EQ(out[i], i) << "out of order at " << i;
}

}  // namespace
}  // namespace burrow::loadpeer
