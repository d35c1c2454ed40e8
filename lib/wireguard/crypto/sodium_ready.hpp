#pragma once

#include <sodium.h>

#include <cstdlib>

namespace burrow::wg::crypto {

// libsodium runs its portable reference code until sodium_init() has picked the fastest
// code for this CPU, and is safe to call from several threads only after it. So every
// use of it here goes through this first; sodium_init() itself runs once.
inline void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // libsodium could not set itself up; using it would be unsafe
}

}  // namespace burrow::wg::crypto
