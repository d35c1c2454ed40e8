#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "src/tunnel/sockets/echo_conn.hpp"

namespace burrow {

using tunnel::EchoConn;

// The fixed payload that lets the probe recognise its reply: 13 printable ASCII bytes.
inline constexpr std::string_view kProbePayload = "burrow-probe!";

// One echo request with `sequence` and one read of the reply, with a 10-second deadline.
// Returns the time from just before the write to the end of the checks, or the error
// text that ends the probe.
Result<std::chrono::nanoseconds> echo_exchange(EchoConn& conn, uint16_t sequence);

}  // namespace burrow
