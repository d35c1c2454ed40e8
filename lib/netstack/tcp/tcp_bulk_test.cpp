// Bulk transfers both ways at once through an impaired path (loss, duplication,
// reordering, delay) on a fake clock. Every byte must arrive, in order, once.
#include <gtest/gtest.h>

#include "lib/netstack/tcp/tcp_bulk_peer.hpp"

namespace burrow::net::testing {
namespace {

struct PathCase {
  const char* name;
  double drop;
  double duplicate;
  double reorder;
  Duration delay;
  CongestionAlgorithm congestion;
};

TEST(TcpBulk, BothDirectionsArriveIntactThroughAnImpairedPath) {
  const PathCase cases[] = {
      {"clean", 0, 0, 0, 10ms, CongestionAlgorithm::cubic},
      {"1% loss", 0.01, 0, 0, 20ms, CongestionAlgorithm::cubic},
      {"5% loss, newreno", 0.05, 0, 0, 20ms, CongestionAlgorithm::new_reno},
      {"reordering and duplicates", 0.01, 0.02, 0.05, 5ms, CongestionAlgorithm::cubic},
  };
  // Sent each way: 3,145,728 bytes, well past the roughly 100,000 after which the peer's sequence
  // numbers wrap.
  constexpr size_t kBytes = 3 * 1024 * 1024;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = [&](uint64_t seed) {
      return ImpairmentConfig{.seed = seed,
                              .drop = k.drop,
                              .duplicate = k.duplicate,
                              .reorder = k.reorder,
                              .delay = k.delay};
    };
    TcpConfig config;
    config.congestion = k.congestion;
    // Different seeds keep the two directions from sharing one random sequence, while fixed ones
    // make a failure repeatable.
    BulkTransfer t(path(7), path(8), config, kBytes);
    // A fatal assertion inside run() only returns from run(); the wrapper ends the test here,
    // before an unfinished transfer is compared.
    ASSERT_NO_FATAL_FAILURE(t.run());
    t.expect_delivered();
    ASSERT_TRUE(t.conn);
    // run() returns once the peer has our FIN and both paths are empty. If the peer's ACK of that
    // FIN was dropped, the connection can still be in LAST-ACK.
    EXPECT_TRUE(t.conn->state() == TcpState::time_wait || t.conn->state() == TcpState::closed ||
                t.conn->state() == TcpState::last_ack)
        << to_string(t.conn->state());
  }
}

}  // namespace
}  // namespace burrow::net::testing
