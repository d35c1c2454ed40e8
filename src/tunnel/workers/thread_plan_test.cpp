#include "src/tunnel/workers/thread_plan.hpp"

#include <gtest/gtest.h>

#include "lib/base/usable_cpus.hpp"

namespace burrow::tunnel {
namespace {

struct Case {
  unsigned cpus;
  ThreadPlan plan;
};

// Columns: TCP loops, wire workers, open workers, UDP workers, socket thread.
const Case kCases[] = {
    {0, {0, 0, 0, 0, true}},  // as one
    {1, {0, 0, 0, 0, true}},  // all on the network thread but the socket thread
    {2, {0, 1, 1, 1, true}},  {3, {0, 2, 1, 1, true}},  {4, {2, 2, 1, 1, true}},
    {7, {2, 2, 1, 1, true}},  {8, {4, 4, 3, 2, true}},  {11, {4, 4, 3, 2, true}},
    {12, {4, 4, 3, 3, true}}, {64, {4, 4, 3, 3, true}}, {4096, {4, 4, 3, 3, true}},
};

TEST(ThreadPlan, CountsForEachNumberOfCpus) {
  for (const Case& c : kCases) {
    const ThreadPlan got = ThreadPlan::for_cpus(c.cpus);
    EXPECT_EQ(got, c.plan) << c.cpus << " CPUs: " << got.tcp_loops << " " << got.wire_workers << " "
                           << got.open_workers << " " << got.udp_workers << " "
                           << got.socket_thread;
  }
}

// Each wire worker and open worker has a cipher-context slot of its own, and more CPUs never
// mean fewer threads.
TEST(ThreadPlan, WithinTheMostAndNeverFewerWithMoreCpus) {
  ThreadPlan before = ThreadPlan::for_cpus(0);
  for (unsigned cpus = 1; cpus <= 300; ++cpus) {
    const ThreadPlan plan = ThreadPlan::for_cpus(cpus);
    EXPECT_LE(plan.wire_workers, ThreadPlan::kMostWireWorkers) << cpus;
    EXPECT_LE(plan.open_workers, ThreadPlan::kMostOpenWorkers) << cpus;
    EXPECT_GE(plan.tcp_loops, before.tcp_loops) << cpus;
    EXPECT_GE(plan.wire_workers, before.wire_workers) << cpus;
    EXPECT_GE(plan.open_workers, before.open_workers) << cpus;
    EXPECT_GE(plan.udp_workers, before.udp_workers) << cpus;
    EXPECT_GE(plan.socket_thread, before.socket_thread) << cpus;
    before = plan;
  }
}

TEST(ThreadPlan, TheProcesssPlanIsMadeFromItsUsableCpus) {
  EXPECT_EQ(thread_plan(), ThreadPlan::for_cpus(read_usable_cpus()));
  EXPECT_EQ(&thread_plan(), &thread_plan());
}

}  // namespace
}  // namespace burrow::tunnel
