#pragma once

#include <cstddef>

namespace burrow {

// What one read or write on an end of a relayed connection did: it moved `bytes`, and a
// pause may have cut it short. A read of 0 bytes that no pause cut short is the end of the
// stream; a write moves all its bytes unless a pause cut it short.
struct StreamStep {
  size_t bytes = 0;
  bool paused = false;
};

}  // namespace burrow
