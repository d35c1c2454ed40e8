#include "tests/support/memory_link.hpp"

#include <algorithm>
#include <utility>

namespace burrow::testing {

MemoryLink::MemoryLink(PacketDevice& a, PacketDevice& b, ImpairmentConfig a_to_b,
                       ImpairmentConfig b_to_a)
    : a_(a), b_(b), a_to_b_(a_to_b), b_to_a_(b_to_a) {}

size_t MemoryLink::move(PacketDevice& from, Impairment& path, PacketDevice& to, Instant now) {
  while (auto p = from.take_outbound()) path.push(std::move(*p), now);
  size_t moved = 0;
  while (auto p = path.pop(now)) {
    if (capture_) (void)capture_->write(p->bytes(), now);
    to.put_inbound(std::move(*p), now);
    ++moved;
  }
  return moved;
}

size_t MemoryLink::pump(const std::function<Instant()>& clock) {
  size_t total = 0;
  for (;;) {
    const Instant now = clock();
    size_t moved = move(a_, a_to_b_, b_, now) + move(b_, b_to_a_, a_, now);
    total += moved;
    if (moved == 0 || total >= kMaxPerPump) return total;
  }
}

Instant MemoryLink::next_release_time() const {
  return std::min(a_to_b_.next_release_time(), b_to_a_.next_release_time());
}

}  // namespace burrow::testing
