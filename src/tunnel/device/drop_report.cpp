/*
 * Logs how far each watched counter has grown past its last reported value.
 */
#include "src/tunnel/device/drop_report.hpp"

namespace burrow::tunnel {

void DropReport::add(std::string what, Count count) {
  const uint64_t now_counted = count();
  // Instant::min() lets the first rise be logged at once.
  watched_.push_back({std::move(what), std::move(count), now_counted, Instant::min()});
}

void DropReport::check(Instant now) {
  for (Watched& r : watched_) {
    const uint64_t counted = r.count();
    // Growth held back by next_line joins a later line, since reported stays unchanged.
    if (counted <= r.reported || now < r.next_line) continue;
    log_.verbose("dropped " + std::to_string(counted - r.reported) + " " + r.what);
    r.reported = counted;
    r.next_line = now + kInterval;
  }
}

}  // namespace burrow::tunnel
