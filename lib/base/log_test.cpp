#include "lib/base/log.hpp"

#include <gtest/gtest.h>

namespace burrow {
namespace {

std::tm at(int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LogLine, DateTimeAndMessageOnOneLine) {
  EXPECT_EQ(format_log_line(at(2026, 3, 7, 4, 5, 9), "Ping latency: 1ms"),
            "2026/03/07 04:05:09 Ping latency: 1ms\n");
  EXPECT_EQ(format_log_line(at(1999, 12, 31, 23, 59, 58), "ends in a line feed\n"),
            "1999/12/31 23:59:58 ends in a line feed\n");
  EXPECT_EQ(format_log_line(at(2026, 1, 1, 0, 0, 0), ""), "2026/01/01 00:00:00 \n");
}

}  // namespace
}  // namespace burrow
