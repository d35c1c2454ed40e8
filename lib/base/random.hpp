#pragma once

#include <cstdint>

#include "lib/base/bytes.hpp"

namespace burrow {

// A source of random bytes, so the protocol code can be run with a fixed seed in tests.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(MutableBytes out) = 0;

  uint32_t u32() {
    uint8_t b[4];
    fill(b);
    return load_le32(b);
  }
  uint64_t u64() {
    uint8_t b[8];
    fill(b);
    return load_le64(b);
  }
  // Uniform in [0, n), without modulo bias. n must not be 0.
  uint32_t below(uint32_t n);
};

// The kernel's random source (getrandom), unpredictable from process start.
class SystemRandom final : public Random {
 public:
  void fill(MutableBytes out) override;
};

// A deterministic stream (SplitMix64) for tests and simulations; not for secrets.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void fill(MutableBytes out) override;

 private:
  uint64_t state_;
};

}  // namespace burrow

namespace burrow {
// The process-wide source: the kernel's, so it is seeded unpredictably at every start.
Random& process_random();
}  // namespace burrow
