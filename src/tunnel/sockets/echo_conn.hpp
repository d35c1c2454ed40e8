#pragma once

#include <chrono>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"

namespace burrow::tunnel {

// An ICMPv4 echo socket connected to one address, used with blocking calls from a thread
// other than the network thread (the probe runs on the main thread).
class EchoConn {
 public:
  virtual ~EchoConn() = default;
  // Reads that have not completed by `deadline` fail with "i/o timeout".
  virtual void set_read_deadline(std::chrono::system_clock::time_point deadline) = 0;
  virtual Result<size_t> write(Bytes message) = 0;
  virtual Result<size_t> read(MutableBytes buffer) = 0;
};

}  // namespace burrow::tunnel
