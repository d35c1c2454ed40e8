#include "lib/wireguard/replay_window.hpp"

#include <gtest/gtest.h>

#include "lib/wireguard/messages.hpp"

namespace burrow::wg {
namespace {

struct Case {
  uint64_t counter;
  bool accepted;
};

void run(ReplayWindow& w, std::initializer_list<Case> cases) {
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    EXPECT_EQ(w.accept(c.counter), c.accepted) << "row " << row << ", counter " << c.counter;
  }
}

// State carries from row to row: in order, reordered inside the window, duplicates, too
// old, far ahead.
TEST(ReplayWindow, Cases) {
  ReplayWindow w;
  run(w, {{0, true},   {1, true},      {1, false},     {9, true},     {8, true},      {7, true},
          {7, false},  {8129, true},   {8128, true},   {8128, false}, {8127, true},   {2, true},
          {2, false},  {8145, true},   {3, false},     {8145, false}, {32516, true},  {24388, true},
          {10, false}, {24387, false}, {24386, false}, {24389, true}, {24388, false}, {0, false}});
}

TEST(ReplayWindow, MessageLimit) {
  ReplayWindow w;
  const uint64_t ram = kRejectAfterMessages;
  run(w, {{ram, false},
          {ram - 1, true},
          {ram, false},
          {ram - 1, false},
          {ram - 2, true},
          {ram + 1, false},
          {ram + 2, false},
          {ram - 2, false},
          {ram - 3, true},
          {0, false}});
}

TEST(ReplayWindow, WholeWindowAscendingThenZero) {
  ReplayWindow w;
  for (uint64_t i = 1; i <= ReplayWindow::kWindow; ++i) ASSERT_TRUE(w.accept(i)) << i;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
}

TEST(ReplayWindow, WholeWindowDescending) {
  ReplayWindow w;
  for (uint64_t i = ReplayWindow::kWindow + 1; i-- > 0;) ASSERT_TRUE(w.accept(i)) << i;
  for (uint64_t i = 0; i <= ReplayWindow::kWindow; ++i) ASSERT_FALSE(w.accept(i)) << i;
}

}  // namespace
}  // namespace burrow::wg
