#pragma once

// Batches taken in one order, worked on by several threads at once, and let out in the
// order they were taken: how the load peer seals in parallel while each stream of
// packets leaves as it came. (What it opens is let out through an OrderedLine per TUN
// queue instead, so that a worker never sleeps waiting for another's turn: with a Turn per
// queue, four streams down slept ten times as often as for want of work.)

#include <atomic>
#include <cstdint>
#include <mutex>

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

}  // namespace burrow::loadpeer
