#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace burrow {

// Overwrites memory in a way the compiler may not drop as a dead store.
inline void secure_wipe(void* p, size_t n) {
  explicit_bzero(p, n);
}

// Fixed-size key material that is wiped whenever it is dropped or overwritten.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<uint8_t, N>& bytes) : bytes_(bytes) {}
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() { secure_wipe(bytes_.data(), N); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::array<uint8_t, N>& array() { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace burrow
