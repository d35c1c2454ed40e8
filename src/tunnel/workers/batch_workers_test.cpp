#include "src/tunnel/workers/batch_workers.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <latch>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

namespace burrow::tunnel {
namespace {

// Enough to have several in each step at once on any machine.
constexpr unsigned kWorkers = 4;

using Batch = std::vector<int>;
using Workers = BatchWorkers<int>;
const Workers::Step kNothing = [](Batch&, unsigned) {};
// Two lanes: even and odd numbers.
const Workers::Lanes kEvenOdd{2, [](const int& x) { return unsigned(x % 2); }};

Batch numbers(int first, int count) {
  Batch batch;
  for (int i = 0; i < count; ++i) batch.push_back(first + i);
  return batch;
}

// What each lane's second step saw, in the order it saw it.
struct Seen {
  std::mutex mutex;
  std::vector<int> lanes[2];
  void add(const Batch& items) {
    std::lock_guard lock(mutex);
    for (int x : items) lanes[x % 2].push_back(x);
  }
};

// Batches 0 to 3 are in the first step on four workers at once and finish it last first,
// yet all come through the second whole and in order; drain() returns only once all are
// done, and what is still queued when the workers go is done before they do.
TEST(BatchWorkers, OverlapThenFinishInOrderDrainAndFinishOnExit) {
  std::mutex mutex;
  Batch done;
  std::set<unsigned> workers_seen;
  std::latch all_in(kWorkers);
  std::deque<std::latch> first_done;
  for (unsigned i = 0; i < kWorkers; ++i) first_done.emplace_back(1);
  auto first = [&](Batch& batch, unsigned worker) {
    const unsigned b = unsigned(batch.front() / 20);
    if (b < kWorkers) {
      all_in.arrive_and_wait();
      if (b + 1 < kWorkers) first_done[b + 1].wait();  // the later one finishes first
    }
    for (int& x : batch) x = -x;
    {
      std::lock_guard lock(mutex);
      workers_seen.insert(worker);
    }
    if (b < kWorkers) first_done[b].count_down();
  };
  auto second = [&](Batch& batch, unsigned) {
    std::lock_guard lock(mutex);
    for (int x : batch) done.push_back(-x);
  };
  {
    Workers workers("test", kWorkers, first, second);
    ASSERT_EQ(workers.started(), kWorkers);
    EXPECT_TRUE(workers.idle());
    for (int b = 0; b < 10; ++b) {
      Batch batch = numbers(b * 20, 20);
      EXPECT_TRUE(workers.post(batch));
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_EQ(workers.handed(), 10u);
    workers.drain();
    EXPECT_TRUE(workers.idle());
    EXPECT_EQ(workers.finished(), 10u);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(done, numbers(0, 200));
      EXPECT_EQ(workers_seen.size(), kWorkers);
    }
    Batch last = numbers(200, 5);
    workers.post(last);
  }
  EXPECT_EQ(done, numbers(0, 205));
}

// With lanes, each lane's items keep their order from batch to batch, while two workers are
// in the second step at once on different lanes: batch 0's odd lane waits there until batch
// 1's even lane has begun, which could not happen if batches took turns whole.
TEST(BatchWorkers, LanesKeepTheirOrderAndPassEachOther) {
  Seen seen;
  std::latch later_batch_began(1);
  auto second = [&](Batch& items, unsigned) {
    seen.add(items);
    if (items.front() == 100) later_batch_began.count_down();
    if (items.front() == 1) later_batch_began.wait();
  };
  Workers workers("test", kWorkers, kNothing, second, kEvenOdd);
  for (int b = 0; b < 6; ++b) {
    Batch batch = numbers(b * 100, 10);
    workers.post(batch);
  }
  workers.drain();
  for (int lane = 0; lane < 2; ++lane) {
    Batch want;
    for (int b = 0; b < 6; ++b) {
      for (int i = lane; i < 10; i += 2) want.push_back(b * 100 + i);
    }
    EXPECT_EQ(seen.lanes[lane], want) << "lane " << lane;
  }
}

// A worker whose lane is busy leaves its part there for the worker in it and goes on:
// while the even lane's first part is held in the second step, every later batch's odd
// lane goes through, and the even parts follow in order once it is let go.
TEST(BatchWorkers, ABusyLaneHoldsNoOtherLane) {
  constexpr int kBatches = 6;
  Seen seen;
  std::latch odd_through(kBatches);
  auto second = [&](Batch& items, unsigned) {
    seen.add(items);
    if (items.front() % 2 == 1) odd_through.count_down();
    if (items.front() == 0) odd_through.wait();
  };
  Workers workers("test", kWorkers, kNothing, second, kEvenOdd);
  for (int b = 0; b < kBatches; ++b) {
    Batch batch = numbers(b * 100, 4);
    workers.post(batch);
  }
  workers.drain();
  Batch want[2];
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < 4; ++i) want[i % 2].push_back(b * 100 + i);
  }
  EXPECT_EQ(seen.lanes[0], want[0]);
  EXPECT_EQ(seen.lanes[1], want[1]);
}

// A worker held in one lane's second step with its batch's part of another lane still to
// let out has another worker take that part: none waits for it.
TEST(BatchWorkers, AWorkerHeldInOneLaneHasAnotherLetOutTheRestOfItsBatch) {
  std::latch odd_through(1);
  auto second = [&](Batch& items, unsigned) {
    if (items.front() == 0) odd_through.wait();
    if (items.front() == 1) odd_through.count_down();
  };
  Workers workers("test", kWorkers, kNothing, second, kEvenOdd);
  Batch batch{0, 1};
  workers.post(batch);
  workers.drain();
  EXPECT_EQ(workers.finished(), 1u);
}

// finished() counts batches in the order they were handed over: one whose lanes are all
// through does not count while an earlier one is held. The hook sees the count grow one
// call at a time, in order, and drain() returns only after its last call.
TEST(BatchWorkers, FinishedCountsInOrderAndTheHookSeesItGrow) {
  std::latch later_through(1), let_go(1);
  std::vector<uint64_t> hooked;  // written by one call at a time
  std::atomic<int> in_hook{0};
  std::atomic<bool> overlapped{false};
  Workers::Options options;
  options.on_finished = [&](uint64_t finished) {
    if (in_hook.fetch_add(1) != 0) overlapped = true;
    hooked.push_back(finished);
    in_hook.fetch_sub(1);
  };
  Workers* pool = nullptr;
  auto second = [&](Batch& items, unsigned) {
    if (items.front() == 0) let_go.wait();
    if (items.front() == 101) {
      EXPECT_EQ(pool->finished(), 0u);
      later_through.count_down();
    }
  };
  Workers workers("test", kWorkers, kNothing, second, kEvenOdd, options);
  pool = &workers;
  Batch held{0}, later{101};
  workers.post(held);
  workers.post(later);
  later_through.wait();
  EXPECT_EQ(workers.finished(), 0u);
  EXPECT_FALSE(workers.idle());
  let_go.count_down();
  for (int b = 2; b < 50; ++b) {
    Batch batch = numbers(b * 100, 7);
    workers.post(batch);
  }
  workers.drain();
  EXPECT_EQ(workers.finished(), 50u);
  EXPECT_FALSE(overlapped) << "two calls at once";
  ASSERT_FALSE(hooked.empty());
  EXPECT_EQ(hooked.back(), 50u) << "drain() returned before the last call";
  EXPECT_TRUE(std::is_sorted(hooked.begin(), hooked.end()) &&
              std::adjacent_find(hooked.begin(), hooked.end()) == hooked.end())
      << "the count went back or stood still";
}

// At either cap post() drops the batch whole and counts it; once batches are through,
// there is room again. The first step of batch 0 holds everything in the workers meanwhile.
TEST(BatchWorkers, PostDropsAndCountsWhatWouldPassACap) {
  struct Case {
    size_t most_batches, most_items;
    int batch_size;
    int taken;  // of 10 posted while held
  };
  for (const Case c :
       {Case{4, 1000, 3, 4}, Case{100, 10, 3, 3}, Case{100, 12, 3, 4}, Case{1, 1000, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.most_batches << " batches, " << c.most_items << " items");
    std::latch let_go(1);
    Seen seen;
    Workers::Options options;
    options.most_batches = c.most_batches;
    options.most_items = c.most_items;
    Workers workers(
        "test", kWorkers,
        [&](Batch& batch, unsigned) {
          if (batch.front() == 0) let_go.wait();
        },
        [&](Batch& items, unsigned) { seen.add(items); }, kEvenOdd, options);
    int taken = 0;
    for (int b = 0; b < 10; ++b) {
      Batch batch = numbers(b * 100, c.batch_size);
      taken += workers.post(batch);
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(workers.overflowed(), uint64_t(10 - c.taken));
    EXPECT_EQ(workers.handed(), uint64_t(c.taken));
    let_go.count_down();
    workers.drain();
    Batch again = numbers(1000, c.batch_size);
    EXPECT_TRUE(workers.post(again));
    workers.drain();
    Batch want;
    for (int b = 0; b < c.taken; ++b) {
      for (int x : numbers(b * 100, c.batch_size)) want.push_back(x);
    }
    for (int x : numbers(1000, c.batch_size)) want.push_back(x);
    std::lock_guard lock(seen.mutex);
    Batch all = seen.lanes[0];
    all.insert(all.end(), seen.lanes[1].begin(), seen.lanes[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, want);
  }
}

// A step that throws, or a split into lanes that throws, drops what it was given and is
// counted; the workers go on, and the lane behind the dropped part is not held up. The
// same with no worker running, where post() does the steps itself.
TEST(BatchWorkers, AStepThatThrowsDropsItsPartAndTheRestGoesOn) {
  for (unsigned asked : {kWorkers, 0u}) {
    SCOPED_TRACE(testing::Message() << asked << " workers");
    Seen seen;
    auto first = [](Batch& items, unsigned) {
      if (items.front() == 300) throw std::bad_alloc();  // batch 3, even lane
    };
    auto second = [&](Batch& items, unsigned) {
      if (items.front() == 501) throw std::runtime_error("batch 5, odd lane");
      seen.add(items);
    };
    Workers::Lanes lanes{2, [](const int& x) {
                           if (x == 704) throw std::bad_alloc();  // all of batch 7
                           return unsigned(x % 2);
                         }};
    Workers workers("test", asked, first, second, lanes);
    ASSERT_EQ(workers.started(), asked);
    for (int b = 0; b < 10; ++b) {
      Batch batch = numbers(b * 100, 6);
      EXPECT_TRUE(workers.post(batch));
    }
    workers.drain();
    EXPECT_EQ(workers.finished(), 10u);
    EXPECT_EQ(workers.failed(), 3u);
    Batch want[2];
    for (int b = 0; b < 10; ++b) {
      for (int i = 0; i < 6; ++i) {
        const int lane = i % 2;
        if (b == 7 || (b == 3 && lane == 0) || (b == 5 && lane == 1)) continue;
        want[lane].push_back(b * 100 + i);
      }
    }
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.lanes[0], want[0]);
    EXPECT_EQ(seen.lanes[1], want[1]);
  }
}

// Lets this process start only `more` threads beyond those it has, by RLIMIT_NPROC. The
// limit counts every process and thread of the real user (in its user namespace), and root
// is never held to it, so first this process becomes a user with nothing else running:
// root takes a uid no one uses; anyone else a user namespace of its own.
bool allow_only(rlim_t more) {
  if (geteuid() == 0) {
    const uid_t nobody_else = 0x7f000000u + uid_t(getpid() % 0x10000);
    if (setgroups(0, nullptr) != 0 || setresgid(nobody_else, nobody_else, nobody_else) != 0 ||
        setresuid(nobody_else, nobody_else, nobody_else) != 0) {
      perror("setresuid");
      return false;
    }
  } else if (unshare(CLONE_NEWUSER) != 0) {
    perror("unshare(CLONE_NEWUSER)");
    return false;
  }
  rlim_t threads = 0;
  for (FILE* status = fopen("/proc/self/status", "r"); status; fclose(status), status = nullptr) {
    char line[256];
    while (fgets(line, sizeof line, status)) sscanf(line, "Threads: %lu", &threads);
  }
  const rlimit limit{threads + more, threads + more};
  if (threads == 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
    perror("setrlimit");
    return false;
  }
  return true;
}

// In a child, exits 0 if a pool asked for four workers where only `more` threads may start
// runs what it could start (none: post() does the work itself) and loses nothing.
[[noreturn]] void run_with_room_for(rlim_t more) {
  if (!allow_only(more)) _exit(2);
  int next = 0;
  bool in_order = true;
  std::mutex mutex;
  {
    Workers workers("test", kWorkers, kNothing, [&](Batch& items, unsigned) {
      std::lock_guard lock(mutex);
      for (int x : items) in_order = in_order && x == next++;
    });
    fprintf(stderr, "started %u of %u\n", workers.started(), kWorkers);
    if (workers.started() > more || workers.started() == kWorkers) _exit(3);
    if (more > 0 && workers.started() == 0) _exit(4);
    for (int b = 0; b < 50; ++b) {
      Batch batch = numbers(b * 10, 10);
      workers.post(batch);
    }
    workers.drain();
  }
  _exit(in_order && next == 500 ? 0 : 5);
}

TEST(BatchWorkers, ThreadsThatCannotStartLeaveFewerWorkersOrNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_room_for(0), testing::ExitedWithCode(0), "started 0 of 4");
  EXPECT_EXIT(run_with_room_for(2), testing::ExitedWithCode(0), "started [12] of 4");
}

}  // namespace
}  // namespace burrow::tunnel
