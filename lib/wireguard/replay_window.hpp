#pragma once

#include <array>
#include <cstdint>

namespace burrow::wg {

// The receive counters of one session (RFC 6479): a ring of 64-bit blocks covering the
// last 8192 counters, of which the newest 8128 behind the greatest are judged. Advancing
// clears whole blocks, so no bit is ever shifted.
class ReplayWindow {
 public:
  static constexpr uint64_t kWindow = 8128;

  // True, and the counter recorded, when it is below the message limit, not too far
  // behind the greatest counter seen, and not seen before. Call it only for packets whose
  // tag verified, or a forger could move the window.
  bool accept(uint64_t counter);
  // One past the greatest counter accepted; 0 before any.
  uint64_t next() const { return next_; }

 private:
  static constexpr uint64_t kBlocks = 128;
  std::array<uint64_t, kBlocks> blocks_{};
  uint64_t next_ = 0;
};

}  // namespace burrow::wg
