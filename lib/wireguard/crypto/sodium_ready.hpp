#pragma once

#include <sodium.h>

#include <cstdlib>

namespace burrow::wg::crypto {

// libsodium runs its portable reference code until sodium_init() has picked the fastest
// code for this CPU, and is safe to call from several threads only after it. So each file
// of this library that calls libsodium includes this: the variable is the file's own, and
// its initialiser runs before any function of the file can (the language promises that
// much), so no call on the data path has to ask whether it has run. sodium_init() does
// its work once, however many files ask.
[[maybe_unused]] static const bool sodium_ready = [] {
  if (sodium_init() < 0) std::abort();  // libsodium could not set itself up: unsafe to use
  return true;
}();

}  // namespace burrow::wg::crypto
