#pragma once

// The far end of the small-message load: TCP and UDP echo on every address, one port for
// both. Each thread has its own listening TCP socket and UDP socket on the port
// (SO_REUSEPORT) and its own epoll set, so the kernel spreads connections and flows over
// the threads and none of them is shared. Runs until the process is stopped.

#include <cstddef>
#include <cstdint>

namespace burrow::e2e_load {

[[noreturn]] void run_echo_target(uint16_t port, size_t threads);

}  // namespace burrow::e2e_load
