#include "lib/wireguard/replay_window.hpp"

#include <algorithm>

#include "lib/wireguard/messages.hpp"

namespace burrow::wg {

bool ReplayWindow::accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  // Positions count from 1 so that next_ == 0 can mean "nothing seen yet".
  const uint64_t pos = counter + 1;
  if (pos + kWindow < next_) return false;  // too old
  const uint64_t block = pos / 64;
  if (pos > next_) {
    const uint64_t newest = next_ / 64;
    const uint64_t stale = std::min(block - newest, kBlocks);
    for (uint64_t i = 1; i <= stale; ++i) blocks_[(newest + i) % kBlocks] = 0;
    next_ = pos;
  }
  uint64_t& word = blocks_[block % kBlocks];
  const uint64_t bit = 1ULL << (pos % 64);
  if (word & bit) return false;  // seen before
  word |= bit;
  return true;
}

}  // namespace burrow::wg
