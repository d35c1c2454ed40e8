#pragma once

#include <cstddef>
#include <functional>

#include "lib/base/clock.hpp"
#include "lib/base/packet_device.hpp"
#include "tests/support/impairment.hpp"
#include "tests/support/pcap_writer.hpp"

namespace burrow::testing {

// A wire between two packet devices (two stacks, a stack and a QueueDevice, or a stack and
// the kernel through a TunLink), with an impairment in each direction. It holds no clock:
// the test passes the time to pump(), a fake clock's for a simulation (then moving that
// clock on to the earliest of next_release_time() and the endpoints' own deadlines), or
// the real clock's with a TunLink.
class MemoryLink {
 public:
  MemoryLink(PacketDevice& a, PacketDevice& b, ImpairmentConfig a_to_b = {},
             ImpairmentConfig b_to_a = {});

  // Takes every packet either side has to send into its direction, hands every packet due
  // at `now` to the far side, and repeats while that makes more to move (a reply at once,
  // say). Returns how many packets were handed over. A run-away exchange ends after a
  // million packets in one call, which a test sees as a count that large.
  size_t pump(Instant now) {
    return pump([now] { return now; });
  }
  // The same, taking the time from `clock` for each round, for a real clock that moves on
  // while the far side answers.
  size_t pump(const std::function<Instant()>& clock);
  Instant next_release_time() const;

  // Also writes every packet handed over to `capture` (which must outlive the link), for
  // reading a failing test's traffic; nullptr stops it.
  void capture(PcapWriter* capture) { capture_ = capture; }

  Impairment& a_to_b() { return a_to_b_; }
  Impairment& b_to_a() { return b_to_a_; }

 private:
  static constexpr size_t kMaxPerPump = 1'000'000;
  // One pass over one direction: what `from` has to send in, what is due out to `to`.
  size_t move(PacketDevice& from, Impairment& path, PacketDevice& to, Instant now);

  PacketDevice& a_;
  PacketDevice& b_;
  Impairment a_to_b_;
  Impairment b_to_a_;
  PcapWriter* capture_ = nullptr;
};

}  // namespace burrow::testing
