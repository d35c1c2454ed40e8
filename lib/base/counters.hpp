#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace burrow
