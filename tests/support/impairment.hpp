#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/random.hpp"

namespace burrow::testing {

// What an impaired path does to the packets that cross it. Every choice is drawn from a
// stream seeded with `seed`, so a run can be repeated exactly. Each packet draws the same
// number of values whatever the settings, so changing one setting leaves the others'
// choices as they were.
struct ImpairmentConfig {
  uint64_t seed = 1;
  // Probability that a packet is lost.
  double drop = 0;
  // Probability that a packet is delivered twice (the copy follows it through the path).
  double duplicate = 0;
  // Probability that a packet is held back until `reorder_after` later packets have been
  // released, or `reorder_hold` has passed since it was due, whichever comes first.
  double reorder = 0;
  int reorder_after = 3;  // at least 1
  Duration reorder_hold = std::chrono::milliseconds(20);
  // Added to every packet: `delay` plus a uniform draw from [0, jitter]. Jitter may reorder.
  Duration delay{0};
  Duration jitter{0};
  // A bottleneck of this many bytes per second (0: none), with room for `queue_limit`
  // bytes waiting in front of it (0: no limit); a packet that does not fit is lost.
  uint64_t rate = 0;
  size_t queue_limit = 0;
};

struct ImpairmentStats {
  uint64_t pushed = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t queue_dropped = 0;
  uint64_t reordered = 0;
  uint64_t released = 0;
};

// One direction of an impaired path, driven by the time its caller passes in, so it runs
// as well on a fake clock as on the real one: push packets in as they are sent, pop the
// ones whose time has come, and wait until next_release_time() for the rest.
class Impairment {
 public:
  explicit Impairment(ImpairmentConfig config = {});

  void push(Packet packet, Instant now);
  // The next packet due at `now`, if any; call until it gives nothing.
  std::optional<Packet> pop(Instant now);
  // When pop() will next give a packet: kNever when the path is empty.
  Instant next_release_time() const;
  // Packets inside the path.
  size_t size() const { return scheduled_.size() + held_.size() + freed_.size(); }
  const ImpairmentStats& stats() const { return stats_; }
  const ImpairmentConfig& config() const { return config_; }

 private:
  // Admission numbers tell a held packet which released ones came in after it.
  struct Due {
    uint64_t admitted;
    Packet packet;
  };
  struct Held {
    uint64_t admitted;
    Packet packet;
    int others_left;
    Instant deadline;
  };
  struct Freed {
    Packet packet;
    Instant since;
  };

  double draw() { return double(random_.u64() >> 11) * 0x1p-53; }
  // Takes a packet that survived the loss and duplication draws through the bottleneck, the
  // delay and the reordering draw.
  void admit(Packet packet, Instant now, double hold, double jitter);
  // When the bottleneck has sent a packet of `size` bytes that arrives at `now`, or nothing
  // when its queue has no room.
  std::optional<Instant> through_bottleneck(size_t size, Instant now);

  ImpairmentConfig config_;
  SeededRandom random_;
  ImpairmentStats stats_;
  Instant bottleneck_busy_until_ = Instant::min();
  uint64_t admitted_ = 0;
  // Due packets in release order; equal times keep their arrival order.
  std::multimap<Instant, Due> scheduled_;
  // Held for reordering, oldest first.
  std::vector<Held> held_;
  // Held packets whose count of later packets is reached: released next.
  std::deque<Freed> freed_;
};

}  // namespace burrow::testing
