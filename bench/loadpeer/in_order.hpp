#pragma once

// Batches taken in one order, worked on by several threads at once, and let out in the
// order they were taken: how the load peer opens and seals in parallel while each stream
// of packets leaves as it came.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace burrow::loadpeer {

// Numbers batches in the order they are taken from a source.
class Numbering {
 public:
  // Held while taking the next batch from the source, so that numbers follow its order;
  // a worker may keep holding it until the batch is let out, and then no later batch
  // exists to wait for it.
  std::mutex& source() { return source_; }
  // The number of the batch just taken; call with source() held.
  uint64_t take() { return next_++; }

 private:
  std::mutex source_;
  uint64_t next_ = 0;  // under source_
};

// Lets numbered batches through one at a time, in the order of their numbers.
class Turn {
 public:
  // Waits until every earlier batch has been let out. A batch whose turn has come passes
  // straight through; only one that must sleep says so, for done() to wake it.
  void wait_turn(uint64_t ticket) {
    if (turn_.load(std::memory_order_acquire) == ticket) return;
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    for (uint64_t t; (t = turn_.load(std::memory_order_seq_cst)) != ticket;) {
      turn_.wait(t, std::memory_order_acquire);
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Lets the next batch out. Every number taken must come here, even for a batch that
  // turned out empty, or the batches after it would wait for ever. The wake-up, a system
  // call, is made only when a batch sleeps: the store and the load here, and the count and
  // the load in wait_turn, are sequentially consistent, so either done() sees the sleeper
  // or the sleeper sees the new turn.
  void done(uint64_t ticket) {
    turn_.store(ticket + 1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) != 0) turn_.notify_all();
  }

 private:
  std::atomic<uint64_t> turn_{0};
  std::atomic<uint32_t> waiting_{0};  // batches asleep in wait_turn
};

// One source whose batches leave in the order they were taken.
class InOrder : public Numbering, public Turn {};

// Numbered batches' parts for one destination, let out in the order of their numbers by
// whichever worker finds the line free. A worker whose part must wait for an earlier one
// leaves it here and goes on; whoever lets the earlier part out lets this one out too. So
// no worker sleeps waiting for another's turn, as they did with a Turn per destination:
// in four streams down, that was ten times as many sleeps as for want of work.
template <class Part>
class Line {
 public:
  // A part to fill, with the room of one let out before.
  Part spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return Part{};
    Part part = std::move(spares_.back());
    spares_.pop_back();
    return part;
  }
  // Leaves batch `ticket`'s part. Every number taken must leave one, even an empty part,
  // or the parts after it would wait for ever.
  void leave(uint64_t ticket, Part part) {
    std::lock_guard lock(mutex_);
    const size_t at = size_t(ticket - next_);
    if (parts_.size() <= at) parts_.resize(at + 1);
    parts_[at] = std::move(part);
  }
  // Unless another worker is letting parts out, lets out through `out` (outside the lock)
  // the next part and every one after it that is here. A part left while a worker is in
  // the line is seen by that worker before it leaves the line.
  template <class Out>
  void pass(Out out) {
    std::unique_lock lock(mutex_);
    if (passing_) return;
    passing_ = true;
    while (!parts_.empty() && parts_.front()) {
      Part part = std::move(*parts_.front());
      parts_.pop_front();
      ++next_;
      lock.unlock();
      out(part);
      part.clear();
      lock.lock();
      if (spares_.size() < kSpares) spares_.push_back(std::move(part));
    }
    passing_ = false;
  }

 private:
  static constexpr size_t kSpares = 8;

  std::mutex mutex_;
  std::deque<std::optional<Part>> parts_;  // from batch next_ on; empty until left
  uint64_t next_ = 0;
  bool passing_ = false;
  std::vector<Part> spares_;
};

}  // namespace burrow::loadpeer
