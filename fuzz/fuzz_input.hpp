#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace burrow::fuzz {

// A fuzz input read as a script, front to back: small numbers and byte strings. Past the
// end every number reads as zero and every string as empty, so a script stops where its
// input does, and each input is a whole, repeatable run.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ == size_; }
  uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  uint16_t u16() {
    const uint16_t high = u8();
    return uint16_t(high << 8 | u8());
  }
  // The next n bytes, or as many as are left.
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // A string of bytes after its length: one byte of length, or two when `wide`.
  std::span<const uint8_t> sized(bool wide = false) { return bytes(wide ? u16() : u8()); }
  std::span<const uint8_t> rest() { return bytes(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace burrow::fuzz
