#pragma once

#include <cstdint>
#include <optional>

#include "lib/base/random.hpp"

namespace burrow::net {

inline constexpr uint16_t kEphemeralFirst = 16000;
inline constexpr uint16_t kEphemeralLast = 65535;

// Picks a free port for a bind to port 0: a random starting point in 16000-65535, then
// the next free port upwards, wrapping from 65535 to 16000. `in_use(port)` says whether
// a port is taken. Returns nothing when every port of the range is taken.
template <class InUse>
std::optional<uint16_t> pick_ephemeral_port(Random& random, InUse&& in_use) {
  constexpr uint32_t count = uint32_t(kEphemeralLast) - kEphemeralFirst + 1;
  const uint32_t start = random.below(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto port = uint16_t(kEphemeralFirst + (start + i) % count);
    if (!in_use(port)) return port;
  }
  return std::nullopt;
}

}  // namespace burrow::net
