#pragma once

#include <cstddef>
#include <cstdint>

namespace burrow {

// Buffers for packets of up to one link MTU, kept for reuse. A packet is often made on one
// thread and let go on another: received on the network thread and consumed on a TCP loop,
// or made on a loop and sealed and sent by a wire worker. The heap then takes a lock of the
// making thread's arena for every packet freed elsewhere, and the two threads wait on each
// other. Here each thread keeps the buffers it let go of, and passes a batch of them to a
// shared stack, under one lock, once it holds more than it needs; a thread that runs out
// takes a batch from there.
//
// What the pool holds at most is small and fixed, 64 KiB per thread and 256 KiB shared, so
// that a burst of traffic does not stay resident: after 10 000 relayed connections had
// closed, twice those bounds kept about 3 MiB more resident than the heap alone, these 1.3.
namespace packet_pool {

inline constexpr size_t kBufferSize = 2048;

// Under AddressSanitizer every buffer comes from the heap and goes back to it, so that a
// packet used after it was let go of is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPooling = false;
#else
inline constexpr bool kPooling = true;
#endif
#else
inline constexpr bool kPooling = true;
#endif

// A buffer of kBufferSize bytes.
uint8_t* take();
// Back to the pool, from any thread.
void give(uint8_t* buffer);

}  // namespace packet_pool
}  // namespace burrow
