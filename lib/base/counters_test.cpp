#include "lib/base/counters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace burrow {
namespace {

#define COUNTERS_TEST_REASONS(X) \
  X(first)                       \
  X(second)                      \
  X(third)

BURROW_REASONS(Event, COUNTERS_TEST_REASONS)

TEST(Counters, EachReasonCountsOnItsOwn) {
  Counters<Event> c;
  c.add(Event::second);
  c.add(Event::third, 5);
  c.add(Event::second);
  EXPECT_EQ(c[Event::first], 0u);
  EXPECT_EQ(c[Event::second], 2u);
  EXPECT_EQ(c[Event::third], 5u);
  EXPECT_EQ(c.total(), 7u);
}

TEST(Counters, IterationGivesEveryReasonInOrderWithItsNameAndCount) {
  Counters<Event> c;
  c.add(Event::first, 3);
  c.add(Event::third);
  std::vector<std::string> seen;
  for (auto [reason, name, count] : c) {
    EXPECT_EQ(count, c[reason]);
    seen.push_back(std::string(name) + "=" + std::to_string(count));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first=3", "second=0", "third=1"}));
}

TEST(Counters, AReasonOutsideTheListHasNoName) {
  EXPECT_STREQ(reason_name(Event::second), "second");
  EXPECT_STREQ(reason_name(Event::count_), "unknown");
}

TEST(CounterSlots, SumsWhatEachThreadLastPublished) {
  CounterSlots<Event> slots(3);
  std::vector<std::thread> writers;
  for (size_t slot = 0; slot < 3; ++slot) {
    writers.emplace_back([&slots, slot] {
      Counters<Event> mine;
      for (int batch = 0; batch < 100; ++batch) {
        mine.add(Event::second, slot + 1);
        slots.publish(slot, mine);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(slots.sum(Event::second), 100u * (1 + 2 + 3));
  EXPECT_EQ(slots.sum(Event::first), 0u);
}

}  // namespace
}  // namespace burrow
