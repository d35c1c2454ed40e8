#pragma once

// A reproducible pseudo-random byte stream: xoshiro256** seeded through splitmix64. Fast
// enough (several GB/s) that making the data is never what limits a transfer, and the
// same seed gives the same bytes on any machine.

#include <cstdint>
#include <cstring>
#include <span>

namespace burrow::e2e_load {

class SeededStream {
 public:
  explicit SeededStream(uint64_t seed) {
    for (uint64_t& word : s_) {
      seed += 0x9e3779b97f4a7c15;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      word = z ^ (z >> 31);
    }
  }

  // The next out.size() bytes, a multiple of 8 except perhaps at the very end of a
  // stream, whose last word is then cut.
  void fill(std::span<uint8_t> out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const uint64_t word = next();
      std::memcpy(out.data() + i, &word, 8);
    }
    if (i < out.size()) {
      const uint64_t word = next();
      std::memcpy(out.data() + i, &word, out.size() - i);
    }
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  uint64_t s_[4];
};

}  // namespace burrow::e2e_load
