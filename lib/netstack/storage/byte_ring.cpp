#include "lib/netstack/storage/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace burrow::net {

void ByteRing::set_limit(size_t limit) {
  limit_ = std::max(limit, extent_);
}

size_t ByteRing::write(Bytes data) {
  const size_t n = std::min(data.size(), space());
  if (n == 0) return 0;
  grow_to(size_ + n);
  copy_in(size_, data.first(n));
  size_ += n;
  extent_ = std::max(extent_, size_);
  return n;
}

size_t ByteRing::write_at(size_t offset, Bytes data) {
  if (offset >= space()) return 0;
  const size_t n = std::min(data.size(), space() - offset);
  if (n == 0) return 0;
  grow_to(size_ + offset + n);
  copy_in(size_ + offset, data.first(n));
  extent_ = std::max(extent_, size_ + offset + n);
  return n;
}

void ByteRing::commit(size_t n) {
  grow_to(size_ + n);
  size_ += n;
  extent_ = std::max(extent_, size_);
}

size_t ByteRing::peek(size_t offset, MutableBytes out) const {
  const RingSpans s = spans(offset, out.size());
  if (!s.first.empty()) std::memcpy(out.data(), s.first.data(), s.first.size());
  if (!s.second.empty()) std::memcpy(out.data() + s.first.size(), s.second.data(), s.second.size());
  return s.size();
}

RingSpans ByteRing::spans(size_t offset, size_t len) const {
  if (offset >= size_) return {};
  len = std::min(len, size_ - offset);
  size_t index = head_ + offset;
  if (index >= capacity_) index -= capacity_;
  const size_t first = std::min(len, capacity_ - index);
  return {Bytes(data_.get() + index, first), Bytes(data_.get(), len - first)};
}

void ByteRing::consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  extent_ -= n;
  head_ += n;
  if (head_ >= capacity_) head_ -= capacity_;
  // An empty ring starts again at the front, so the next writes are contiguous.
  if (extent_ == 0) head_ = 0;
}

size_t ByteRing::read(MutableBytes out) {
  const size_t n = peek(0, out);
  consume(n);
  return n;
}

void ByteRing::reserve(size_t n) {
  grow_to(std::min(n, limit_));
}

void ByteRing::shrink_to_fit() {
  if (extent_ == 0) {
    relocate(0);
    return;
  }
  size_t target = kMinCapacity;
  while (target < extent_) target *= 2;
  target = std::min(target, std::max(limit_, extent_));
  if (target < capacity_) relocate(target);
}

// Doubling from kMinCapacity keeps the number of moves logarithmic in the final size;
// the last step is clipped to the limit so a 4 MiB buffer never allocates 8.
void ByteRing::grow_to(size_t needed) {
  if (needed <= capacity_) return;
  size_t target = std::max(kMinCapacity, capacity_ * 2);
  while (target < needed) target *= 2;
  relocate(std::min(target, std::max(limit_, needed)));
}

void ByteRing::relocate(size_t new_capacity) {
  if (new_capacity == 0) {
    data_.reset();
    capacity_ = head_ = 0;
    return;
  }
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(new_capacity);
  if (extent_ > 0) {
    const size_t first = std::min(extent_, capacity_ - head_);
    std::memcpy(fresh.get(), data_.get() + head_, first);
    std::memcpy(fresh.get() + first, data_.get(), extent_ - first);
  }
  data_ = std::move(fresh);
  capacity_ = new_capacity;
  head_ = 0;
}

void ByteRing::copy_in(size_t pos, Bytes data) {
  size_t index = head_ + pos;
  if (index >= capacity_) index -= capacity_;
  const size_t first = std::min(data.size(), capacity_ - index);
  std::memcpy(data_.get() + index, data.data(), first);
  std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

}  // namespace burrow::net
