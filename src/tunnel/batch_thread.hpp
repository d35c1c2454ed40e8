#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace burrow::tunnel {

// Works through batches on a thread of its own, one at a time and in the order they were
// handed over. The network thread hands the WireGuard crypto of large batches to such
// threads (sealing and sending, opening), so that it runs beside the stack instead of in
// turn with it. Batches are handed over whole, so their items cross to the other core once.
template <class Item>
class BatchThread {
 public:
  // Runs on the thread with each batch; it may leave the batch in any state.
  using Work = std::function<void(std::vector<Item>& batch)>;

  // `name` shows in top -H and perf; at most 15 characters.
  BatchThread(std::string name, Work work)
      : work_(std::move(work)), thread_([this, name = std::move(name)] { run(name); }) {}
  // Finishes what was handed over, then stops.
  ~BatchThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_one();
    thread_.join();
  }
  BatchThread(const BatchThread&) = delete;
  BatchThread& operator=(const BatchThread&) = delete;

  // Hands the batch over and returns at once; `batch` is left empty.
  void post(std::vector<Item>& batch) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch));
    }
    batch.clear();
    work_ready_.notify_one();
  }
  // Nothing waits and nothing is being worked on.
  bool idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
  }
  // Returns once every batch handed over has been worked through.
  void drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run(const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything handed over is done
      std::vector<Item> batch = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      work_(batch);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  Work work_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable drained_;
  std::deque<std::vector<Item>> queue_;  // under mutex_
  bool busy_ = false;                    // under mutex_
  bool stop_ = false;                    // under mutex_
  std::thread thread_;
};

}  // namespace burrow::tunnel
