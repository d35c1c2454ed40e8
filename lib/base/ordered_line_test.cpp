#include "lib/base/ordered_line.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <random>
#include <stdexcept>
#include <thread>

namespace burrow {
namespace {

using Part = std::vector<uint64_t>;
using Line = OrderedLine<Part>;

// Lets out what is ready, recording each part's number and contents.
struct Record {
  std::vector<uint64_t> numbers;
  std::vector<uint64_t> items;
  void operator()(uint64_t number, const Part& part) {
    numbers.push_back(number);
    items.insert(items.end(), part.begin(), part.end());
  }
};

Line::Left leave(Line& line, uint64_t number, Part part) {
  return line.leave(number, part);
}

TEST(OrderedLine, APartWaitsInTheLineNotInItsThread) {
  Line line(16);
  Record out;
  EXPECT_EQ(leave(line, 1, {1}), Line::Left::waiting);
  line.pass(std::ref(out));  // part 0 is not here yet: nothing goes, and nobody waits
  EXPECT_TRUE(out.numbers.empty());
  EXPECT_EQ(line.passed(), 0u);
  EXPECT_EQ(leave(line, 0, {0}), Line::Left::next);
  line.pass(std::ref(out));
  EXPECT_EQ(out.items, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(leave(line, 3, {3}), Line::Left::waiting);
  EXPECT_EQ(leave(line, 2, {}), Line::Left::next);  // an empty part is let out too
  line.pass(std::ref(out));
  EXPECT_EQ(out.numbers, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(out.items, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(line.passed(), 4u);
}

// Parts left far ahead of the first make the line grow, and each keeps its place.
TEST(OrderedLine, GrowsToItsCapAndNoFurther) {
  Line line(100);
  Record out;
  for (uint64_t n = 99; n >= 1; --n) EXPECT_EQ(leave(line, n, {n}), Line::Left::waiting);
  Part beyond{100};
  EXPECT_FALSE(line.fits(100));
  EXPECT_EQ(line.leave(100, beyond), Line::Left::full);
  EXPECT_EQ(beyond, Part{100}) << "a part that does not fit is left with its owner";
  EXPECT_EQ(leave(line, 0, {0}), Line::Left::next);
  line.pass(std::ref(out));
  ASSERT_EQ(out.items.size(), 100u);
  for (uint64_t n = 0; n < 100; ++n) EXPECT_EQ(out.items[n], n);
  EXPECT_TRUE(line.fits(199));
  EXPECT_FALSE(line.fits(200));
}

// What leave() gives back is an empty part with the room of one let out before.
TEST(OrderedLine, LeavingGivesBackTheRoomOfAPartLetOut) {
  Line line(8);
  Part part(1000, 7);
  const uint64_t* room = part.data();
  line.leave(0, part);
  EXPECT_EQ(part.capacity(), 0u);  // nothing let out yet
  line.pass([](uint64_t, const Part&) {});
  part = {1};
  line.leave(1, part);
  EXPECT_TRUE(part.empty());
  EXPECT_EQ(part.data(), room);
}

// The thread letting parts out is held in its output while another leaves the next part:
// the other must not wait, and its part goes out with the first thread's.
TEST(OrderedLine, APartLeftWhileAnotherPassesGoesOutWithIt) {
  Line line(16);
  Record out;
  std::latch in_output(1), let_go(1);
  leave(line, 0, {0});
  std::thread first([&] {
    line.pass([&](uint64_t number, const Part& p) {
      if (number == 0) {
        in_output.count_down();
        let_go.wait();
      }
      out(number, p);
    });
  });
  in_output.wait();
  EXPECT_EQ(leave(line, 1, {1}), Line::Left::waiting);
  line.pass([&](uint64_t, const Part&) { ADD_FAILURE() << "a second thread let a part out"; });
  let_go.count_down();
  first.join();
  EXPECT_EQ(out.items, (std::vector<uint64_t>{0, 1}));
}

// An output that throws loses its own part only: the line is free again and the next pass
// lets the rest out.
TEST(OrderedLine, AnOutputThatThrowsLeavesTheLineFree) {
  Line line(16);
  Record out;
  for (uint64_t n = 0; n < 4; ++n) leave(line, n, {n});
  EXPECT_THROW(line.pass([&](uint64_t number, const Part& p) {
    if (number == 1) throw std::bad_alloc();
    out(number, p);
  }),
               std::bad_alloc);
  EXPECT_EQ(line.passed(), 2u);
  line.pass(std::ref(out));
  EXPECT_EQ(out.items, (std::vector<uint64_t>{0, 2, 3}));
}

// Many threads leave parts in any order, each waiting for room in a line that holds
// fewer parts than there are threads; the parts go out in their order, one at a time.
TEST(OrderedLine, PartsLeftInAnyOrderByManyThreadsGoOutInTheirOrder) {
  constexpr uint64_t kParts = 20000;
  constexpr int kThreads = 4;
  for (size_t cap : {size_t(3), size_t(64)}) {
    Line line(cap);
    std::atomic<uint64_t> next{0};
    std::vector<uint64_t> items;  // written only by the thread in the line
    std::atomic<int> passing{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&, w] {
        std::minstd_rand random(unsigned(w) + 1);
        Part part;
        for (uint64_t t; (t = next.fetch_add(1)) < kParts;) {
          part.push_back(t);
          if (random() % 8 == 0) std::this_thread::yield();
          line.wait_to_fit(t);
          if (line.leave(t, part) == Line::Left::full) ADD_FAILURE() << "part " << t << " fitted";
          line.pass([&](uint64_t, const Part& p) {
            if (passing.fetch_add(1) != 0) overlapped = true;
            items.insert(items.end(), p.begin(), p.end());
            passing.fetch_sub(1);
          });
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overlapped) << "two threads let parts out at once";
    ASSERT_EQ(items.size(), kParts);
    for (uint64_t i = 0; i < kParts; ++i) ASSERT_EQ(items[i], i) << "out of order at " << i;
  }
}

}  // namespace
}  // namespace burrow
