#pragma once

// echo-rtt: one connection, one byte sent and echoed `count` times, each timed. Prints
// "median_us M p99_us P"; returns non-zero, saying why, when an echo does not come back
// within the exchange timeout.

#include <netinet/in.h>

#include <cstddef>

namespace burrow::e2e_load {

int run_echo_rtt(const sockaddr_in& to, size_t count);

}  // namespace burrow::e2e_load
