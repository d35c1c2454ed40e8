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

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace burrow {
namespace {

TEST(LogLine, LinesFromManyThreadsStayWhole) {
  char path[] = "/tmp/burrow-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  const std::string long_text(3000, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log_line("thread " + std::to_string(t) + " " + long_text);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread [0-7] y{3000})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, form)) << line.substr(0, 60);
  }
  EXPECT_EQ(lines, 8 * 200);
  unlink(path);
}

}  // namespace
}  // namespace burrow
