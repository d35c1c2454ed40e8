#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"

namespace burrow {

// An ICMPv4 echo socket connected to one address, as the probe uses it.
class EchoConn {
 public:
  virtual ~EchoConn() = default;
  virtual void set_read_deadline(std::chrono::system_clock::time_point deadline) = 0;
  virtual Result<size_t> write(Bytes message) = 0;
  virtual Result<size_t> read(MutableBytes buffer) = 0;
};

// The fixed payload that lets the probe recognise its reply: 13 printable ASCII bytes.
inline constexpr std::string_view kProbePayload = "burrow-probe!";

// One echo request with `sequence` and one read of the reply, with a 10-second deadline.
// Returns the time from just before the write to the end of the checks, or the error
// text that ends the probe.
Result<std::chrono::nanoseconds> echo_exchange(EchoConn& conn, uint16_t sequence);

}  // namespace burrow
