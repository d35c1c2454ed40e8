#pragma once

// Batches taken in one order, worked on by several threads at once, and let out in the
// order they were taken: how the load peer opens and seals in parallel while each stream
// of packets leaves as it came.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace burrow::loadpeer {

class InOrder {
 public:
  // Held while taking the next batch from the source, so that numbers follow its order.
  std::mutex& source() { return source_; }
  // The number of the batch just taken; call with source() held.
  uint64_t take() { return next_++; }
  // Waits until every earlier batch has been let out.
  void wait_turn(uint64_t ticket) {
    for (uint64_t t; (t = turn_.load(std::memory_order_acquire)) != ticket;) {
      turn_.wait(t, std::memory_order_acquire);
    }
  }
  // Lets the next batch out. Every number taken must come here, even for a batch that
  // turned out empty, or the batches after it would wait for ever.
  void done(uint64_t ticket) {
    turn_.store(ticket + 1, std::memory_order_release);
    turn_.notify_all();
  }

 private:
  std::mutex source_;
  uint64_t next_ = 0;  // under source_
  std::atomic<uint64_t> turn_{0};
};

}  // namespace burrow::loadpeer
