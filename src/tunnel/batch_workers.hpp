#pragma once

#include <pthread.h>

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
// cross to another core once.
//
// Where only items of one lane must keep their order (the packets of one connection,
// say), a batch is split into lanes before the first step, and its lanes go through the
// second step one after another: lane by lane, in order, batch after batch. Two workers
// may then be in the second step at once, each on a lane of its own.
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
        lane_turn_(lanes_.count, 0),
        lane_turned_(lanes_.count) {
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

  // A batch is done once it has left the last lane, which batches leave in order.
  uint64_t finished() const { return lane_turn_.back(); }

  void run(unsigned worker, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::vector<std::vector<Item>> by_lane(lanes_.count);  // kept, to keep their capacity
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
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
        // Only the batch whose turn it is passes, and the turn moves on only after it.
        lane_turned_[l].wait(lock, [&] { return lane_turn_[l] == q.number; });
        if (!by_lane[l].empty()) {
          lock.unlock();
          in_order_(by_lane[l], worker);
          by_lane[l].clear();
          lock.lock();
        }
        ++lane_turn_[l];
        lane_turned_[l].notify_all();
      }
      if (finished() == next_handed_) drained_.notify_all();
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
  std::deque<Queued> queue_;         // under mutex_
  uint64_t next_handed_ = 0;         // under mutex_
  std::vector<uint64_t> lane_turn_;  // under mutex_: the next batch each lane takes
  std::vector<std::condition_variable> lane_turned_;  // one per lane, so a turn wakes only its own
  bool stop_ = false;                                 // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace burrow::tunnel
