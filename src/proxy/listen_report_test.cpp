#include "src/proxy/listen_report.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace burrow {
namespace {

TEST(ListenReport, WaitsForEveryRuleAndPutsTCPFirst) {
  ListenReport report;
  report.expect(2);
  std::thread udp_first([&] {
    report.report({"UDP", "192.168.4.28:3333"});
    report.report({"TCP", "192.168.4.28:21906"});
  });
  const std::vector<Listening> got = report.wait();
  udp_first.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(listening_status(got), "TCP on 192.168.4.28:21906, UDP on 192.168.4.28:3333");
}

TEST(ListenReport, StatusOfFailedAndMissingListeners) {
  EXPECT_EQ(listening_status({}), "nothing to relay");
  EXPECT_EQ(listening_status({{"TCP", std::nullopt}, {"UDP", "[fd00::1]:4000"}}),
            "no TCP listener, UDP on [fd00::1]:4000");
  ListenReport none;
  none.expect(0);
  EXPECT_TRUE(none.wait().empty());
}

}  // namespace
}  // namespace burrow
