#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>

// Every set of counters in burrow (drops, answers, recoveries, batches) has one shape: an
// enum class of reasons, each with a name, and a Counters<Reason> that holds one count per
// reason. What a set counts is its enum's business; how counts are kept, read and listed
// is the same everywhere, so diagnostics and tests read any set the same way.

// Defines `enum class Enum : uint8_t` with the reasons LIST names (an X-macro: LIST(X)
// calls X(reason) once per reason) followed by count_, and `reason_name(Enum)`, found by
// argument-dependent lookup. One list makes both, so a name cannot drift from its reason.
#define BURROW_REASONS(Enum, LIST)                                                     \
  enum class Enum : uint8_t { LIST(BURROW_REASON_ENUMERATOR) count_ };                 \
  inline const char* reason_name(Enum reason) {                                        \
    static constexpr const char* kNames[] = {LIST(BURROW_REASON_NAME)};                \
    return size_t(reason) < size_t(Enum::count_) ? kNames[size_t(reason)] : "unknown"; \
  }
#define BURROW_REASON_ENUMERATOR(reason) reason,
#define BURROW_REASON_NAME(reason) #reason,

namespace burrow {

// One count per reason of an enum made by BURROW_REASONS. Iterating gives each reason in
// order with its name and count: `for (auto [reason, name, count] : counters)`.
template <class Reason>
class Counters {
 public:
  static constexpr size_t kReasons = size_t(Reason::count_);

  struct Entry {
    Reason reason;
    const char* name;
    uint64_t count;
  };

  class Iterator {
   public:
    Iterator(const Counters& counters, size_t index) : counters_(&counters), index_(index) {}
    Entry operator*() const {
      const Reason reason = Reason(index_);
      return {reason, reason_name(reason), (*counters_)[reason]};
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const Counters* counters_;
    size_t index_;
  };

  void add(Reason reason, uint64_t n = 1) { counts_[size_t(reason)] += n; }
  uint64_t operator[](Reason reason) const { return counts_[size_t(reason)]; }
  uint64_t total() const { return std::accumulate(counts_.begin(), counts_.end(), uint64_t(0)); }

  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, kReasons}; }

 private:
  std::array<uint64_t, kReasons> counts_{};
};

// Counters that several threads write, each its own slot, and another reads summed: a
// worker thread keeps a plain Counters of its own and publishes it after each batch, so
// counting costs it nothing shared, and the reader sees every slot's last published counts.
template <class Reason>
class CounterSlots {
 public:
  explicit CounterSlots(size_t slots) : slots_(std::make_unique<Slot[]>(slots)), size_(slots) {}

  // On the thread that owns `slot`: makes `counts` what that slot holds.
  void publish(size_t slot, const Counters<Reason>& counts) {
    for (auto [reason, name, count] : counts) {
      slots_[slot][size_t(reason)].store(count, std::memory_order_relaxed);
    }
  }
  // On any thread.
  uint64_t sum(Reason reason) const {
    uint64_t total = 0;
    for (size_t i = 0; i < size_; ++i) {
      total += slots_[i][size_t(reason)].load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  using Slot = std::array<std::atomic<uint64_t>, Counters<Reason>::kReasons>;
  std::unique_ptr<Slot[]> slots_;
  size_t size_;
};

}  // namespace burrow
