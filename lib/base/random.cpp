#include "lib/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace burrow {

uint32_t Random::below(uint32_t n) {
  // Rejects the top sliver of values that would make some results likelier than others.
  const uint32_t limit = uint32_t(-n) % n;
  for (;;) {
    uint64_t m = uint64_t(u32()) * n;
    if (uint32_t(m) >= limit) return uint32_t(m >> 32);
  }
}

void SystemRandom::fill(MutableBytes out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // The kernel always has randomness to give after boot.
    }
    done += size_t(n);
  }
}

void SeededRandom::fill(MutableBytes out) {
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = uint8_t(z >> (8 * j));
  }
}

}  // namespace burrow

namespace burrow {
Random& process_random() {
  static SystemRandom random;
  return random;
}
}  // namespace burrow
