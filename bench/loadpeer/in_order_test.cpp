#include "bench/loadpeer/in_order.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

namespace burrow::loadpeer {
namespace {

struct Part {
  std::vector<uint64_t> tickets;
  void clear() { tickets.clear(); }
};

Part part_of(uint64_t ticket) {
  return Part{{ticket}};
}

TEST(Line, APartWaitsInTheLineNotInItsWorker) {
  Line<Part> line;
  std::vector<uint64_t> out;
  const auto record = [&](const Part& p) {
    out.insert(out.end(), p.tickets.begin(), p.tickets.end());
  };
  line.leave(1, part_of(1));
  line.pass(record);  // batch 0 is not here yet: nothing goes, and nobody waits
  EXPECT_TRUE(out.empty());
  line.leave(0, part_of(0));
  line.pass(record);
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 1}));
  line.leave(2, Part{});  // an empty part still lets the one after it go
  line.leave(3, part_of(3));
  line.pass(record);
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 1, 3}));
}

// The worker letting parts out is held in its output while another leaves the next part:
// the other must not wait, and its part goes out with the first worker's.
TEST(Line, APartLeftWhileAnotherPassesGoesOutWithIt) {
  Line<Part> line;
  std::vector<uint64_t> out;
  std::promise<void> in_output, let_go;
  std::shared_future<void> go = let_go.get_future().share();
  line.leave(0, part_of(0));
  std::thread first([&] {
    line.pass([&](const Part& p) {
      if (p.tickets == std::vector<uint64_t>{0}) {
        in_output.set_value();
        go.wait();
      }
      out.insert(out.end(), p.tickets.begin(), p.tickets.end());
    });
  });
  in_output.get_future().wait();
  line.leave(1, part_of(1));
  line.pass([&](const Part&) { ADD_FAILURE() << "a second worker let a part out"; });
  let_go.set_value();
  first.join();
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 1}));
}

TEST(Line, PartsLeftInAnyOrderByManyWorkersGoOutInTheirOrder) {
  constexpr uint64_t kBatches = 20000;
  constexpr int kWorkers = 4;
  Line<Part> line;
  std::atomic<uint64_t> next{0};
  std::mutex out_mutex;
  std::vector<uint64_t> out;
  std::atomic<int> passing{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::minstd_rand random(unsigned(w) + 1);
      for (uint64_t t; (t = next.fetch_add(1)) < kBatches;) {
        Part part = line.spare();
        EXPECT_TRUE(part.tickets.empty());
        part.tickets.push_back(t);
        if (random() % 8 == 0) std::this_thread::yield();
        line.leave(t, std::move(part));
        line.pass([&](const Part& p) {
          if (passing.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(out_mutex);
            out.insert(out.end(), p.tickets.begin(), p.tickets.end());
          }
          passing.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_FALSE(overlapped) << "two workers let parts out at once";
  ASSERT_EQ(out.size(), kBatches);
  for (uint64_t i = 0; i < kBatches; ++i) ASSERT_EQ(out[i], i) << "out of order at " << i;
}

}  // namespace
}  // namespace burrow::loadpeer
