#pragma once

// Numbered parts, left by several threads in any order, let out one at a time in the
// order of their numbers by whichever thread finds the line free. A thread whose part
// must wait for an earlier one leaves it here and goes on; whoever lets the earlier part
// out lets this one out too. So no thread sleeps waiting for another's turn, and each line
// has a lock of its own: threads working on different lines never meet.
//
// The line holds at most `cap` parts: from the first not yet let out (the one being let
// out counts) to the `cap`th. An owner that bounds the numbers it has
// in flight to the cap never finds the line full; one that does not waits for room.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace burrow {

// Part: movable, default-constructible, with clear(), which keeps its room for reuse.
template <class Part>
class OrderedLine {
 public:
  explicit OrderedLine(size_t cap) : cap_(cap) {}
  OrderedLine(const OrderedLine&) = delete;
  OrderedLine& operator=(const OrderedLine&) = delete;

  // Parts let out so far, which is also the number of the next to let out; a part's
  // out() has returned before it counts.
  uint64_t passed() const { return next_.load(std::memory_order_acquire); }
  bool fits(uint64_t number) const { return number < passed() + cap_; }

  // Waits until part `number` fits. Sleeps only while the line is full, and then the one
  // letting parts out wakes it.
  void wait_to_fit(uint64_t number) {
    if (fits(number)) return;
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    for (uint64_t n; number >= (n = next_.load(std::memory_order_seq_cst)) + cap_;) {
      next_.wait(n, std::memory_order_acquire);
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Makes room for `parts` parts (at most the cap) ahead of time, so that leave() need
  // not allocate. May throw std::bad_alloc.
  void reserve(size_t parts) {
    std::lock_guard lock(mutex_);
    grow_to(std::min(parts, cap_));
  }

  enum class Left {
    full,     // it did not fit: nothing was left
    waiting,  // for an earlier part, or for the thread letting parts out
    next,     // the line is free and its next part is here: pass() lets something out
  };
  // Leaves `part` as part `number`, and gives back in `part` an empty one to fill next,
  // with the room of one let out before where there is one. Every number must leave a
  // part, even an empty one, or those after it wait for ever. May throw std::bad_alloc
  // where it must grow.
  Left leave(uint64_t number, Part& part) {
    std::lock_guard lock(mutex_);
    const uint64_t next = next_.load(std::memory_order_relaxed);
    if (number >= next + cap_) return Left::full;
    grow_to(size_t(number - next) + 1);
    slots_[number & mask_].emplace(std::move(part));
    if (spares_.empty()) {
      part = Part{};
    } else {
      part = std::move(spares_.back());
      spares_.pop_back();
    }
    return !passing_ && slots_[next & mask_] ? Left::next : Left::waiting;
  }

  // Unless another thread is letting parts out, lets out the next part and every one
  // after it that is here, each through out(number, part) outside the lock. A part left
  // while a thread is in the line is let out by that thread before it leaves the line.
  // If out throws, that part counts as let out, the line is free again and the exception
  // goes on; the parts behind it wait for the next pass.
  template <class Out>
  void pass(Out&& out) {
    std::unique_lock lock(mutex_);
    if (passing_) return;
    passing_ = true;
    for (uint64_t next = next_.load(std::memory_order_relaxed);; ++next) {
      std::optional<Part>* slot = slots_.empty() ? nullptr : &slots_[next & mask_];
      if (!slot || !*slot) break;
      Part part = std::move(**slot);
      slot->reset();
      lock.unlock();
      try {
        out(next, part);
      } catch (...) {
        lock.lock();
        let_out(next);
        passing_ = false;
        throw;
      }
      part.clear();
      lock.lock();
      if (spares_.size() < kSpares) spares_.push_back(std::move(part));
      let_out(next);
    }
    passing_ = false;
  }

 private:
  static constexpr size_t kSpares = 8;
  static constexpr size_t kFirstSize = 8;

  // Under mutex_. The store and the load are sequentially consistent, as are the count
  // and the load in wait_to_fit, so either this sees the sleeper or the sleeper sees the
  // part let out: the wake-up, a system call, is made only for a sleeper.
  void let_out(uint64_t number) {
    next_.store(number + 1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) != 0) next_.notify_all();
  }

  // Under mutex_. Room for `parts` from the next to let out on, keeping each in place.
  void grow_to(size_t parts) {
    if (parts <= slots_.size()) return;
    const size_t size = std::bit_ceil(std::max(parts, kFirstSize));
    std::vector<std::optional<Part>> grown(size);
    const uint64_t next = next_.load(std::memory_order_relaxed);
    for (uint64_t n = next; n < next + slots_.size(); ++n) {
      grown[n & (size - 1)] = std::move(slots_[n & mask_]);
    }
    slots_ = std::move(grown);
    mask_ = size - 1;
  }
  const size_t cap_;
  std::mutex mutex_;
  std::vector<std::optional<Part>> slots_;  // part n at n & mask_; empty until left
  size_t mask_ = 0;
  bool passing_ = false;
  std::vector<Part> spares_;
  std::atomic<uint64_t> next_{0};     // written under mutex_
  std::atomic<uint32_t> waiting_{0};  // threads asleep in wait_to_fit
};

}  // namespace burrow
