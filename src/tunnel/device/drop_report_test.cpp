#include "src/tunnel/device/drop_report.hpp"

#include <gtest/gtest.h>

#include "lib/netstack/wire/drop.hpp"
#include "lib/wireguard/device.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLog;

// Two watched reasons from two sets of counters, moved and checked step by step on a time
// of the test's own.
TEST(DropReport, OneLinePerReasonPerMinuteWithTheCountSinceTheLast) {
  RecordingLog log;
  wg::DropCounters device_drops;
  net::DropCounters stack_drops;
  device_drops.add(wg::Drop::wrong_source, 5);  // counted before the report began: never reported
  device_drops.add(wg::Drop::bad_tag, 4);       // moves, but is not watched
  DropReport report(log);
  report.watch("packets with a wrong inner source", device_drops, wg::Drop::wrong_source);
  report.watch("packets for another address", stack_drops, net::Drop::not_our_address);

  struct Step {
    Duration at;
    uint64_t wrong_source;
    uint64_t other_address;
    std::vector<std::string> lines;  // written by this step's check
  };
  const std::vector<Step> steps = {
      {0s, 5, 0, {}},
      {1s, 7, 0, {"DEBUG: dropped 2 packets with a wrong inner source"}},
      {2s, 9, 1, {"DEBUG: dropped 1 packets for another address"}},  // the first waits
      {60s, 9, 1, {}},
      {61s, 9, 1, {"DEBUG: dropped 2 packets with a wrong inner source"}},
      {62s, 9, 3, {"DEBUG: dropped 2 packets for another address"}},
      {200s, 9, 3, {}},  // nothing moved: nothing to say, however long it was
  };
  const Instant start = Instant{} + 1h;
  size_t seen = 0;
  for (const Step& s : steps) {
    device_drops.add(wg::Drop::wrong_source, s.wrong_source - device_drops[wg::Drop::wrong_source]);
    stack_drops.add(net::Drop::not_our_address,
                    s.other_address - stack_drops[net::Drop::not_our_address]);
    device_drops.add(wg::Drop::bad_tag);
    report.check(start + s.at);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), seen);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(seen), lines.end()), s.lines)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count() << " s";
    seen = lines.size();
  }
}

}  // namespace
}  // namespace burrow::tunnel
