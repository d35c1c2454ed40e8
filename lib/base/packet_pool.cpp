#include "lib/base/packet_pool.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace burrow::packet_pool {
namespace {

// Buffers cross between a thread and the shared stack in batches of this many.
constexpr size_t kBatch = 16;
// A thread keeps up to two batches, so that it can take and give around one batch's edge
// without crossing to the shared stack each time.
constexpr size_t kMostPerThread = 2 * kBatch;
// Batches the shared stack keeps; past that, buffers go back to the heap.
constexpr size_t kMostShared = 8;

// Fixed arrays, so that passing buffers around allocates nothing itself.
using Batch = std::array<uint8_t*, kBatch>;

struct Shared {
  std::mutex mutex;
  std::array<Batch, kMostShared> batches;  // the first `count`, under mutex
  size_t count = 0;
};
// Never destroyed: threads may give buffers back while the program exits.
Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

struct Cache {
  std::array<uint8_t*, kMostPerThread> buffers;  // the first `count`
  size_t count = 0;
};

// A thread's cache is made on its first use and goes when the thread ends, its buffers
// freed. Packets let go of after that (by other thread-local objects going) go straight
// to the heap. These two are trivial, so they stay readable to the end.
thread_local Cache* tls_cache = nullptr;
thread_local bool tls_cache_gone = false;

struct CacheOwner {
  Cache cache;
  CacheOwner() { tls_cache = &cache; }
  ~CacheOwner() {
    for (size_t i = 0; i < cache.count; ++i) delete[] cache.buffers[i];
    tls_cache = nullptr;
    tls_cache_gone = true;
  }
};

Cache* cache() {
  if (!kPooling) return nullptr;
  if (tls_cache || tls_cache_gone) return tls_cache;
  static thread_local CacheOwner owner;
  return tls_cache;
}

}  // namespace

uint8_t* take() {
  Cache* c = cache();
  if (!c) return new uint8_t[kBufferSize];
  if (c->count == 0) {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.count > 0) {
      const Batch& batch = s.batches[--s.count];
      std::copy(batch.begin(), batch.end(), c->buffers.begin());
      c->count = kBatch;
    }
  }
  if (c->count == 0) return new uint8_t[kBufferSize];
  return c->buffers[--c->count];
}

void give(uint8_t* buffer) {
  Cache* c = cache();
  if (!c) {
    delete[] buffer;
    return;
  }
  if (c->count == kMostPerThread) {
    // The newest batch's worth goes on, to the shared stack or, when it is full, the heap.
    c->count -= kBatch;
    uint8_t* const* batch = &c->buffers[c->count];
    bool kept = false;
    {
      Shared& s = shared();
      std::lock_guard lock(s.mutex);
      if (s.count < kMostShared) {
        std::copy(batch, batch + kBatch, s.batches[s.count++].begin());
        kept = true;
      }
    }
    if (!kept) {
      for (size_t i = 0; i < kBatch; ++i) delete[] batch[i];
    }
  }
  c->buffers[c->count++] = buffer;
}

}  // namespace burrow::packet_pool
