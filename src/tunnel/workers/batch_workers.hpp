#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// No worker waits for another. One that has done a batch's first step puts each lane's
// part of it in line. A lane's parts go through the second step on whichever worker is
// free first, one worker in a lane at a time, and the worker in a lane goes on with the
// parts that have come ready behind its own. So a batch's second step may run on another
// worker than its first, and neither a lane waits for a sleeping worker nor a worker for a
// busy lane.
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

  // `name` shows in top -H and perf; at most 13 characters.
  BatchWorkers(const std::string& name, unsigned workers, Step parallel, Step in_order,
               Lanes lanes = {})
      : parallel_(std::move(parallel)),
        in_order_(std::move(in_order)),
        lanes_(std::move(lanes)),
        in_line_(lanes_.count) {
    for (unsigned i = 0; i < workers; ++i) {
      threads_.emplace_back([this, i, name = name + "-" + std::to_string(i)] { run(i, name); });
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

  // Hands the batch over and returns at once; `batch` is left empty.
  void post(std::vector<Item>& batch) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Queued{next_handed_++, std::move(batch)});
    }
    batch.clear();
    work_ready_.notify_one();
  }
  // Nothing waits and nothing is being worked on.
  bool idle() {
    std::lock_guard lock(mutex_);
    return finished() == next_handed_;
  }
  // Returns once every batch handed over has been through both steps.
  void drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return finished() == next_handed_; });
  }

 private:
  struct Queued {
    uint64_t number;
    std::vector<Item> batch;
  };

  // A lane's parts, batch by batch, from the first not yet through the second step.
  struct Part {
    bool ready = false;  // through the first step
    std::vector<Item> items;
  };
  struct Line {
    std::deque<Part> parts;  // parts[0] is batch `taken`'s
    uint64_t taken = 0;      // batches whose part a worker has taken for the second step
    uint64_t passed = 0;     // batches through it; one behind `taken` while a worker is in it
  };

  // A batch is done once every lane has let it through.
  uint64_t finished() const {
    uint64_t least = next_handed_;
    for (const Line& line : in_line_) least = std::min(least, line.passed);
    return least;
  }

  // A lane no worker is in whose next part is ready, if there is one.
  Line* passable() {
    for (Line& line : in_line_) {
      if (line.passed == line.taken && !line.parts.empty() && line.parts.front().ready) {
        return &line;
      }
    }
    return nullptr;
  }

  // Parts ready for the second step go first, so that what is done leaves before more is
  // started.
  void run(unsigned worker, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::vector<std::vector<Item>> by_lane(lanes_.count);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty() || passable(); });
      if (Line* line = passable()) {
        pass(*line, worker, lock);
        if (finished() == next_handed_) drained_.notify_all();
        continue;
      }
      if (queue_.empty()) return;  // stopping, and everything handed over is done
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      split(q.batch, by_lane);
      for (std::vector<Item>& lane : by_lane) {
        if (!lane.empty()) parallel_(lane, worker);
      }
      lock.lock();
      for (size_t l = 0; l < by_lane.size(); ++l) {
        Line& line = in_line_[l];
        const size_t place = q.number - line.taken;
        if (line.parts.size() <= place) line.parts.resize(place + 1);
        line.parts[place].ready = true;
        std::swap(line.parts[place].items, by_lane[l]);
      }
    }
  }

  // Takes the lane's parts through the second step while the next is ready. While it is in
  // one, another lane's parts are for another worker, if one waits.
  void pass(Line& line, unsigned worker, std::unique_lock<std::mutex>& lock) {
    while (!line.parts.empty() && line.parts.front().ready) {
      std::vector<Item> items = std::move(line.parts.front().items);
      line.parts.pop_front();
      ++line.taken;
      if (!items.empty()) {
        if (passable()) work_ready_.notify_one();
        lock.unlock();
        in_order_(items, worker);
        lock.lock();
      }
      ++line.passed;
    }
  }

  void split(std::vector<Item>& batch, std::vector<std::vector<Item>>& by_lane) {
    if (!lanes_.of) {
      std::swap(batch, by_lane[0]);
      return;
    }
    for (Item& item : batch) by_lane[lanes_.of(item)].push_back(std::move(item));
  }

  Step parallel_;
  Step in_order_;
  const Lanes lanes_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable drained_;
  std::deque<Queued> queue_;   // under mutex_
  uint64_t next_handed_ = 0;   // under mutex_
  std::vector<Line> in_line_;  // under mutex_, one per lane
  bool stop_ = false;          // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace burrow::tunnel
