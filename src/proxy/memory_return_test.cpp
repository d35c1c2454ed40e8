#include "src/proxy/memory_return.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace burrow {
namespace {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A burst of relay-sized buffers, freed while a small allocation after them keeps the
// allocator from trimming the heap's top by itself: the pages stay resident until the
// quiet second after the release has passed.
TEST(MemoryReturn, GivesABurstsFreedPagesBackOnceReleasesStop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#endif
#endif
  constexpr size_t kBuffers = 1000, kSize = 64 * 1024;
  std::vector<char*> buffers;
  for (size_t i = 0; i < kBuffers; ++i) {
    buffers.push_back(new char[kSize]);
    std::memset(buffers.back(), 1, kSize);
  }
  auto* pin = new char[64];
  const size_t peak = resident_bytes();
  for (char* b : buffers) delete[] b;
  ASSERT_GT(resident_bytes(), peak - kBuffers * kSize / 2) << "the allocator trimmed by itself";

  asio::io_context io;
  MemoryReturn memory(io.get_executor());
  memory.released();
  io.run();  // returns once the pending wait has run
  EXPECT_LT(resident_bytes(), peak - kBuffers * kSize / 2);
  delete[] pin;
}

}  // namespace
}  // namespace burrow
