#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/wireguard/device_log.hpp"

namespace burrow::tunnel {

// Tells the user, through the device logger, of drops they can act on (a peer's inner
// source outside its allowed IPs, packets for another address, handshakes that fail):
// when a watched counter has moved, one verbose line with how many since the last line,
// at most one line per reason per minute. The time is the caller's, so tests can drive it.
class DropReport {
 public:
  using Count = std::function<uint64_t()>;
  static constexpr Duration kInterval = std::chrono::minutes(1);

  explicit DropReport(wg::DeviceLog& log) : log_(log) {}

  // `what` ends the line: "dropped N <what>". The count's present value is not reported.
  void watch(std::string what, Count count);
  // Writes a line for each watched reason that moved and has not had one in the last minute.
  void check(Instant now);

 private:
  struct Reason {
    std::string what;
    Count count;
    uint64_t reported;
    Instant next_line;
  };
  wg::DeviceLog& log_;
  std::vector<Reason> reasons_;
};

}  // namespace burrow::tunnel
