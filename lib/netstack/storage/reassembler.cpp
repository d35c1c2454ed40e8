#include "lib/netstack/storage/reassembler.hpp"

#include <algorithm>

namespace burrow::net {

OutOfOrderAssembler::Insert OutOfOrderAssembler::insert(ByteRing& ring, size_t offset, Bytes data) {
  const size_t room = ring.space();
  if (data.empty() || offset >= room) return {};
  const size_t end = std::min(offset + data.size(), room);

  // The steady state: in order, nothing held ahead.
  if (ranges_.empty() && offset == 0) {
    const size_t n = ring.write(data.first(end));
    return {n, n};
  }

  // Ranges [i, j) overlap or touch the segment and merge with it.
  size_t i = 0;
  while (i < ranges_.size() && ranges_[i].end < offset) ++i;
  size_t j = i;
  while (j < ranges_.size() && ranges_[j].begin <= end) ++j;

  Insert result;
  if (i == j) {
    // A range of its own. One at offset 0 is delivered at once and needs no slot.
    if (offset > 0 && ranges_.size() >= max_ranges_ && !make_room_for(i)) return {};
    if (ranges_.capacity() == 0) ranges_.reserve(max_ranges_ + 1);
    result.stored = place(ring, offset, end, data, offset);
    ranges_.insert(ranges_.begin() + long(i), Range{offset, end, ++clock_});
  } else {
    // Keep the bytes already held; copy only the gaps between them.
    size_t cursor = offset;
    for (size_t k = i; k < j && cursor < end; ++k) {
      if (ranges_[k].begin > cursor) {
        result.stored += place(ring, cursor, std::min(ranges_[k].begin, end), data, offset);
      }
      cursor = std::max(cursor, ranges_[k].end);
    }
    if (cursor < end) result.stored += place(ring, cursor, end, data, offset);
    result.duplicate = result.stored == 0 && end == offset + data.size();
    Range merged{std::min(offset, ranges_[i].begin), std::max(end, ranges_[j - 1].end), ++clock_};
    ranges_.erase(ranges_.begin() + long(i) + 1, ranges_.begin() + long(j));
    ranges_[i] = merged;
  }
  result.delivered = deliver(ring);
  return result;
}

size_t OutOfOrderAssembler::place(ByteRing& ring, size_t begin, size_t end, Bytes data,
                                  size_t data_offset) {
  return ring.write_at(begin, data.subspan(begin - data_offset, end - begin));
}

// The table is full and a new range would go at index `at`: drop the furthest range if
// the new one lies below it; refuse the new one if it would itself be the furthest.
bool OutOfOrderAssembler::make_room_for(size_t at) {
  if (at >= ranges_.size()) return false;
  ranges_.pop_back();
  return true;
}

size_t OutOfOrderAssembler::deliver(ByteRing& ring) {
  if (ranges_.empty() || ranges_.front().begin != 0) return 0;
  const size_t n = ranges_.front().end;
  ring.commit(n);
  ranges_.erase(ranges_.begin());
  for (Range& r : ranges_) {
    r.begin -= n;
    r.end -= n;
  }
  return n;
}

size_t OutOfOrderAssembler::sack_blocks(Seq rcv_nxt, std::span<SackBlock> out) const {
  // Most recently changed first: stamps are unique, so pick by descending stamp.
  size_t count = 0;
  uint64_t below = UINT64_MAX;
  while (count < out.size()) {
    const Range* best = nullptr;
    for (const Range& r : ranges_) {
      if (r.stamp < below && (!best || r.stamp > best->stamp)) best = &r;
    }
    if (!best) break;
    out[count++] = {rcv_nxt + uint32_t(best->begin), rcv_nxt + uint32_t(best->end)};
    below = best->stamp;
  }
  return count;
}

size_t OutOfOrderAssembler::pending_bytes() const {
  size_t n = 0;
  for (const Range& r : ranges_) n += r.end - r.begin;
  return n;
}

void OutOfOrderAssembler::shrink_to_fit() {
  if (ranges_.empty()) ranges_ = {};
}

}  // namespace burrow::net
