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
// batches at once, the second one batch at a time, in the order the batches were handed
// over. The network thread hands the WireGuard crypto of large batches to such workers:
// sealing in parallel, then sending in order; opening, then handing back in order. So the
// crypto runs beside the stack instead of in turn with it, on more than one core when one
// is not enough, and no packet overtakes another. Batches are handed over whole, so their
// items cross to another core once.
template <class Item>
class BatchWorkers {
 public:
  // Runs on a worker with a batch and the worker's number, from 0. The first step may run
  // on several workers at once; each may leave the batch in any state for the next.
  using Step = std::function<void(std::vector<Item>& batch, unsigned worker)>;

  // `name` shows in top -H and perf; at most 13 characters.
  BatchWorkers(const std::string& name, unsigned workers, Step parallel, Step in_order)
      : parallel_(std::move(parallel)), in_order_(std::move(in_order)) {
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
    return next_finished_ == next_handed_;
  }
  // Returns once every batch handed over has been through both steps.
  void drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return next_finished_ == next_handed_; });
  }

 private:
  struct Queued {
    uint64_t number;
    std::vector<Item> batch;
  };

  void run(unsigned worker, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything handed over is done
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      parallel_(q.batch, worker);
      lock.lock();
      // Only the batch whose turn it is passes, and the turn moves on only after it.
      turn_.wait(lock, [&] { return next_finished_ == q.number; });
      lock.unlock();
      in_order_(q.batch, worker);
      lock.lock();
      ++next_finished_;
      turn_.notify_all();
      if (next_finished_ == next_handed_) drained_.notify_all();
    }
  }

  Step parallel_;
  Step in_order_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable turn_;
  std::condition_variable drained_;
  std::deque<Queued> queue_;    // under mutex_
  uint64_t next_handed_ = 0;    // under mutex_
  uint64_t next_finished_ = 0;  // under mutex_
  bool stop_ = false;           // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace burrow::tunnel
