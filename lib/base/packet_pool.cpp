#include "lib/base/packet_pool.hpp"

#include <mutex>
#include <utility>
#include <vector>

// Under AddressSanitizer every buffer comes from the heap and goes back to it, so that a
// packet used after it was let go of is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define BURROW_POOL_PACKETS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BURROW_POOL_PACKETS 0
#endif
#endif
#ifndef BURROW_POOL_PACKETS
#define BURROW_POOL_PACKETS 1
#endif

namespace burrow::packet_pool {
namespace {

// Buffers cross between a thread and the shared stack in batches of this many.
constexpr size_t kBatch = 16;
// A thread keeps up to two batches, so that it can take and give around one batch's edge
// without crossing to the shared stack each time.
constexpr size_t kMostPerThread = 2 * kBatch;
// Batches the shared stack keeps; past that, buffers go back to the heap.
constexpr size_t kMostShared = 8;

using Batch = std::vector<uint8_t*>;

void free_all(Batch& buffers) {
  for (uint8_t* b : buffers) delete[] b;
  buffers.clear();
}

struct Shared {
  std::mutex mutex;
  std::vector<Batch> batches;  // under mutex
};
// Never destroyed: threads may give buffers back while the program exits.
Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

struct Cache {
  Batch buffers;
  Cache() { buffers.reserve(kMostPerThread + 1); }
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
    free_all(cache.buffers);
    tls_cache = nullptr;
    tls_cache_gone = true;
  }
};

Cache* cache() {
  if (!BURROW_POOL_PACKETS) return nullptr;
  if (tls_cache || tls_cache_gone) return tls_cache;
  static thread_local CacheOwner owner;
  return tls_cache;
}

}  // namespace

uint8_t* take() {
  Cache* c = cache();
  if (!c) return new uint8_t[kBufferSize];
  if (c->buffers.empty()) {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.batches.empty()) {
      std::swap(c->buffers, s.batches.back());
      s.batches.pop_back();
    }
  }
  if (c->buffers.empty()) return new uint8_t[kBufferSize];
  uint8_t* b = c->buffers.back();
  c->buffers.pop_back();
  return b;
}

void give(uint8_t* buffer) {
  Cache* c = cache();
  if (!c) {
    delete[] buffer;
    return;
  }
  c->buffers.push_back(buffer);
  if (c->buffers.size() <= kMostPerThread) return;
  Batch batch(c->buffers.end() - kBatch, c->buffers.end());
  c->buffers.resize(c->buffers.size() - kBatch);
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (s.batches.size() < kMostShared) {
      s.batches.push_back(std::move(batch));
      return;
    }
  }
  free_all(batch);
}

}  // namespace burrow::packet_pool
