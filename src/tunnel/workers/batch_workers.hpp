#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/ordered_line.hpp"

namespace burrow::tunnel {

// Works through batches on threads of their own, in two steps: the first on several
// batches at once, the second in the order the batches were handed over. The network
// thread hands the WireGuard crypto of large batches to such workers: sealing in
// parallel, then sending in order; opening, then handing back in order. So the crypto runs
// beside the stack instead of in turn with it, on more than one core when one is not
// enough, and no packet overtakes another. Batches are handed over whole, so their items
// cross to another core once (twice where a part's second step runs on another worker,
// see below).
//
// Where only items of one lane must keep their order (the packets of one connection,
// say), a batch is split into lanes before the first step, and each lane goes through the
// second step batch after batch. Two workers may then be in the second step at once, each
// on a lane of its own.
//
// No worker waits for another. One that has done a batch's first step leaves each lane's
// part of it in that lane's OrderedLine, and lets out what is ready in every lane no other
// worker is in. A lane's parts go through the second step on whichever worker is free
// first, one worker in a lane at a time, and the worker in a lane goes on with the parts
// that have come ready behind its own. So a batch's second step may run on another worker
// than its first, and neither a lane waits for a sleeping worker nor a worker for a busy
// lane. Each lane has a lock of its own: workers in different lanes never meet. While a
// worker is in one lane with parts of its batch still to let out in others, it calls
// another worker, a sleeping one or the next to be free, to take those.
//
// Bounded: what is handed over and not yet through both steps is capped in batches and in
// items. At either cap post() drops the batch and counts it (overflowed()); an owner keeps
// its own marks, where it holds back what feeds it, below the caps, so that nothing is
// dropped while it does.
//
// Failures end nothing. A worker thread that cannot start (a low RLIMIT_NPROC, a
// container's pids.max) leaves fewer workers, started() of them; with none, post() does
// both steps on the caller. A step that throws (std::bad_alloc, say) drops what it was
// given, which is counted (failed()); the worker goes on, and so does the lane behind it.
template <class Item>
class BatchWorkers {
 public:
  // Runs on a worker with a batch, or one lane of it, and the worker's number, from 0. The
  // first step may run on several workers at once; each may leave the items in any state
  // for the next.
  using Step = std::function<void(std::vector<Item>& items, unsigned worker)>;
  struct Lanes {
    unsigned count = 1;
    std::function<unsigned(const Item&)> of;  // below count; all in lane 0 when empty
  };
  struct Options {
    size_t most_batches = 4096;  // handed over and not yet through both steps; at least 1
    size_t most_items = 65536;   // in those batches, counted as they were handed over
    // Called on a worker (in post() where none runs) each time finished() grows, with its
    // new value: one call at a time, in order, one call for one or more batches. Short,
    // for other finishers leave their counting to it meanwhile, and must not throw.
    std::function<void(uint64_t finished)> on_finished;
  };

  // `name` shows in top -H and perf; at most 13 characters.
  BatchWorkers(const std::string& name, unsigned workers, Step parallel, Step in_order,
               Lanes lanes = {}, Options options = {})
      : parallel_(std::move(parallel)),
        in_order_(std::move(in_order)),
        lanes_(std::move(lanes)),
        options_(std::move(options)),
        slots_(std::max<size_t>(options_.most_batches, 1)),
        inline_lanes_(lanes_.count),
        asked_(workers) {
    for (unsigned l = 0; l < lanes_.count; ++l) lines_.emplace_back(line_cap());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i, name] { run(i, name + "-" + std::to_string(i)); });
      } catch (const std::exception&) {
        break;  // std::system_error: the rest would fail too; started() says how many run
      }
    }
  }
  // Finishes what was handed over, then stops.
  ~BatchWorkers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Hands the batch over and returns at once; `batch` is left empty. Returns false, having
  // dropped the batch, where it would pass a cap (counted in overflowed()) or no memory
  // was left to queue it (in failed()). With no worker running, does both steps first,
  // here. Call from one thread only.
  bool post(std::vector<Item>& batch) {
    const uint64_t number = handed_.load(std::memory_order_relaxed);
    const size_t items = batch.size();
    if (number - finished() >= slots_.size() ||
        items_out_.load(std::memory_order_relaxed) + items > options_.most_items ||
        !make_room(number)) {
      overflowed_.fetch_add(1, std::memory_order_relaxed);
      batch.clear();
      return false;
    }
    Slot& slot = slots_[number % slots_.size()];
    slot.lanes_left.store(lanes_.count, std::memory_order_relaxed);
    slot.items = items;
    items_out_.fetch_add(items, std::memory_order_relaxed);
    handed_.store(number + 1, std::memory_order_release);
    if (threads_.empty()) {
      work(number, batch, 0, inline_lanes_);
    } else if (!queue(number, batch)) {
      handed_.store(number, std::memory_order_relaxed);  // no worker knew of it yet
      items_out_.fetch_sub(items, std::memory_order_relaxed);
      failed_.fetch_add(1, std::memory_order_relaxed);
      batch.clear();
      return false;
    }
    batch.clear();
    return true;
  }
  // Nothing waits and nothing is being worked on.
  bool idle() const { return finished() == handed(); }
  // Returns once every batch handed over before the call has been through both steps, and
  // on_finished has returned for it: no worker then runs anything of the owner's for them.
  void drain() {
    const uint64_t handed = this->handed();
    draining_.fetch_add(1, std::memory_order_seq_cst);
    for (uint64_t s; (s = settled_.load(std::memory_order_seq_cst)) < handed;) {
      settled_.wait(s, std::memory_order_acquire);
    }
    draining_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Batches handed over: those post() took.
  uint64_t handed() const { return handed_.load(std::memory_order_acquire); }
  // Batches through both steps. They count in the order they were handed over, so the
  // oldest batch not yet through is the one post() took after finished() others. One
  // atomic load.
  uint64_t finished() const { return finished_.load(std::memory_order_acquire); }
  // Batches post() dropped at a cap.
  uint64_t overflowed() const { return overflowed_.load(std::memory_order_relaxed); }
  // Batches or lanes' parts dropped because a step, or the split into lanes, threw, or
  // because post() found no memory to queue them.
  uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  // Worker threads running: fewer than asked where the system would not start more.
  unsigned started() const { return unsigned(threads_.size()); }

 private:
  using Part = std::vector<Item>;
  struct Queued {
    uint64_t number;
    Part batch;
  };
  // A batch out on the workers, at its number modulo the cap.
  struct Slot {
    std::atomic<unsigned> lanes_left{0};  // lanes whose part is not yet through
    std::atomic<uint64_t> done{0};        // the batch's number + 1 once it is through
    size_t items = 0;
  };

  bool queue(uint64_t number, Part& batch) {
    try {
      std::lock_guard lock(mutex_);
      queue_.push_back(Queued{number, std::move(batch)});
    } catch (const std::bad_alloc&) {
      return false;
    }
    work_ready_.notify_one();
    return true;
  }

  // A line holds the parts from the one being let out on. A batch counts as finished once
  // the last of its parts is through its second step, while that part's line is still
  // letting it out: so a line holds parts from the batch before the oldest not finished
  // on, one more than the batches that may be out.
  size_t line_cap() const { return slots_.size() + 1; }

  // Room in every line for parts up to `number`. Grown here, on the posting thread, so
  // that no worker allocates for it.
  bool make_room(uint64_t number) {
    const size_t needed = size_t(number - finished()) + 2;
    if (needed <= reserved_) return true;
    const size_t room = std::min(std::bit_ceil(needed), line_cap());
    try {
      for (OrderedLine<Part>& line : lines_) line.reserve(room);
    } catch (const std::bad_alloc&) {
      return false;
    }
    reserved_ = room;
    return true;
  }

  // Parts ready for the second step go first, so that what is done leaves before more is
  // started.
  void run(unsigned worker, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::vector<Part> by_lane(lanes_.count);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (take_help()) {
        lock.unlock();
        for (unsigned l = 0; l < lanes_.count; ++l) pass(l, worker, false);
        lock.lock();
      } else if (!queue_.empty()) {
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work(q.number, q.batch, worker, by_lane);
        q.batch = Part();  // freed here, not under the lock
        lock.lock();
      } else if (stop_) {
        return;  // and everything handed over is through
      } else {
        // Counted before looking at help_, and ask_for_help() counts its call before
        // looking here: one of the two sees the other, so no call waits on a sleeper.
        sleeping_.fetch_add(1, std::memory_order_seq_cst);
        work_ready_.wait(lock, [this] {
          return stop_ || !queue_.empty() || help_.load(std::memory_order_seq_cst) != 0;
        });
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  // Both steps of one batch, as far as its lanes are free.
  void work(uint64_t number, Part& batch, unsigned worker, std::vector<Part>& by_lane) {
    try {
      split(batch, by_lane);
    } catch (...) {
      for (Part& part : by_lane) part.clear();
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
    for (unsigned l = 0; l < lanes_.count; ++l) {
      if (!by_lane[l].empty()) run_step(parallel_, by_lane[l], worker);
    }
    // Every lane takes a part, even an empty one, so that each lets the batch through. It
    // fits: the cap and line_cap() see to that, and make_room() that it needs no room.
    unsigned last = 0;  // the last lane that this worker is to let out, + 1
    for (unsigned l = 0; l < lanes_.count; ++l) {
      if (lines_[l].leave(number, by_lane[l]) == OrderedLine<Part>::Left::next) last = l + 1;
    }
    for (unsigned l = 0; l < lanes_.count; ++l) pass(l, worker, l + 1 < last);
  }

  // Lets out what is ready in lane `l`, unless another worker is in it. `more` says that
  // this worker has later lanes to let out, which another could take meanwhile: even an
  // empty part holds up those behind it.
  void pass(unsigned l, unsigned worker, bool more) {
    lines_[l].pass([&](uint64_t number, Part& part) {
      if (!part.empty()) {
        if (more) ask_for_help();
        run_step(in_order_, part, worker);
      }
      through(number);
    });
  }

  void run_step(const Step& step, Part& items, unsigned worker) {
    try {
      step(items, worker);
    } catch (...) {
      items.clear();
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // One lane has let batch `number` through; the last to do so finishes it.
  void through(uint64_t number) {
    Slot& slot = slots_[number % slots_.size()];
    if (slot.lanes_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    items_out_.fetch_sub(slot.items, std::memory_order_relaxed);
    slot.done.store(number + 1, std::memory_order_seq_cst);
    count_finished();
  }

  // Batches finish out of order across lanes; finished_ moves over every one that is done
  // from the oldest on, on one worker at a time, so that on_finished sees it grow in
  // order. A finisher that finds another moving it leaves its batch to that one: it has
  // stored its mark before looking, and the other looks at the next mark after it lets
  // go, all sequentially consistent, so one of the two sees the other.
  void count_finished() {
    for (;;) {
      if (counting_.exchange(true, std::memory_order_seq_cst)) return;
      uint64_t f = finished_.load(std::memory_order_relaxed);
      const uint64_t before = f;
      while (slots_[f % slots_.size()].done.load(std::memory_order_seq_cst) == f + 1) ++f;
      if (f != before) {
        finished_.store(f, std::memory_order_seq_cst);
        if (options_.on_finished) options_.on_finished(f);
        settled_.store(f, std::memory_order_seq_cst);
        if (draining_.load(std::memory_order_seq_cst) != 0) settled_.notify_all();
      }
      counting_.store(false, std::memory_order_seq_cst);
      if (slots_[f % slots_.size()].done.load(std::memory_order_seq_cst) != f + 1) return;
    }
  }

  // Calls a worker that is free, or the next to be, to let out lanes this one has not come
  // to yet. The lock is taken only to wake a sleeper, which costs a system call anyway.
  void ask_for_help() {
    if (help_.load(std::memory_order_relaxed) >= asked_) return;  // enough asked
    help_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard lock(mutex_); }  // a sleeper is now in wait(), or will see help_
    work_ready_.notify_one();
  }
  bool take_help() {
    for (unsigned h = help_.load(std::memory_order_relaxed); h != 0;) {
      if (help_.compare_exchange_weak(h, h - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void split(Part& batch, std::vector<Part>& by_lane) {
    if (!lanes_.of) {
      std::swap(batch, by_lane[0]);
      return;
    }
    for (Item& item : batch) by_lane[lanes_.of(item)].push_back(std::move(item));
  }

  const Step parallel_;
  const Step in_order_;
  const Lanes lanes_;
  const Options options_;
  std::vector<Slot> slots_;              // one per batch out on the workers
  std::deque<OrderedLine<Part>> lines_;  // one per lane
  size_t reserved_ = 0;                  // parts each line has room for; the poster's
  std::vector<Part> inline_lanes_;       // the poster's, with no worker running
  const unsigned asked_;                 // workers asked for
  std::atomic<uint64_t> handed_{0};      // written by the poster
  std::atomic<uint64_t> finished_{0};
  std::atomic<uint64_t> settled_{0};   // finished_ once on_finished has returned for it
  std::atomic<bool> counting_{false};  // a worker is moving finished_
  std::atomic<size_t> items_out_{0};   // in batches handed over, not yet through
  std::atomic<uint64_t> overflowed_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint32_t> draining_{0};  // threads in drain()
  std::atomic<unsigned> sleeping_{0};  // workers waiting for work
  std::atomic<unsigned> help_{0};      // calls for a worker to look at every lane
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Queued> queue_;  // under mutex_
  bool stop_ = false;         // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace burrow::tunnel
