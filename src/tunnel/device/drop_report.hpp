#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/counters.hpp"
#include "lib/wireguard/device_log.hpp"

namespace burrow::tunnel {

// Tells the user, through the device logger, of drops they can act on (a peer's inner
// source outside its allowed IPs, packets for another address, handshakes that fail):
// when a watched counter has moved, one verbose line with how many since the last line,
// at most one line per reason per minute. The time is the caller's, so tests can drive it.
class DropReport {
 public:
  static constexpr Duration kInterval = std::chrono::minutes(1);

  explicit DropReport(wg::DeviceLog& log) : log_(log) {}

  // Watches one reason of a set of counters that outlives the report. `what` ends the
  // line: "dropped N <what>". What was counted before the watch began is not reported.
  template <class Reason>
  void watch(std::string what, const Counters<Reason>& counters, Reason reason) {
    add(std::move(what), [&counters, reason] { return counters[reason]; });
  }
  // Watches a count that another set keeps, `count` reading it on the caller's thread.
  void watch(std::string what, std::function<uint64_t()> count) {
    add(std::move(what), std::move(count));
  }
  // Writes a line for each watched reason that moved and has not had one in the last minute.
  void check(Instant now);

 private:
  using Count = std::function<uint64_t()>;
  void add(std::string what, Count count);

  struct Watched {
    std::string what;
    Count count;
    uint64_t reported;
    Instant next_line;
  };
  wg::DeviceLog& log_;
  std::vector<Watched> watched_;
};

}  // namespace burrow::tunnel
