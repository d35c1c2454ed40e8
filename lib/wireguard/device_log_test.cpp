#include "lib/wireguard/device_log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace burrow::wg {
namespace {

std::tm time_of(int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(DeviceLine, Form) {
  struct Case {
    std::string tag, prefix;
    std::tm time;
    std::string message, line;
  };
  const Case cases[] = {
      {"DEBUG", "", time_of(2026, 12, 20, 7, 5, 9), "peer 7: keepalive sent",
       "DEBUG: 2026/12/20 07:05:09 peer 7: keepalive sent\n"},
      {"ERROR", "", time_of(2027, 1, 2, 23, 59, 59), "IPC error -22: x",
       "ERROR: 2027/01/02 23:59:59 IPC error -22: x\n"},
      {"ERROR", "(wg0) ", time_of(999, 3, 4, 0, 0, 0), "", "ERROR: (wg0) 0999/03/04 00:00:00 \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_device_line(c.tag, c.prefix, c.time, c.message), c.line);
  }
}

// Points standard output at one end of a packet socket for the life of the fixture. Each
// write(2) arrives there as one record, so the test sees how many writes a line took.
class CapturedStdout : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fds_[0], STDOUT_FILENO), STDOUT_FILENO);
  }
  void TearDown() override {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // The next record, or "" when none is waiting.
  std::string next_record(bool wait = false) {
    char buf[4096];
    ssize_t n = recv(fds_[1], buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

const char* kLinePattern = "^(DEBUG|ERROR): [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(CapturedStdout, LevelsChooseTheLines) {
  struct Case {
    int level;
    std::vector<std::string> seen;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {"ERROR"}}, Case{2, {"DEBUG", "ERROR"}}}) {
    StdoutDeviceLog log(c.level, "");
    log.verbose("verbose line");
    log.error("error line");
    std::vector<std::string> seen;
    for (std::string r = next_record(); !r.empty(); r = next_record()) {
      EXPECT_THAT(r, testing::MatchesRegex(std::string(kLinePattern) + ".* line\n"));
      seen.push_back(r.substr(0, 5));
    }
    EXPECT_EQ(seen, c.seen) << "level " << c.level;
  }
}

TEST_F(CapturedStdout, OneWritePerLineFromManyThreads) {
  constexpr int kThreads = 8, kPerThread = 200;
  const std::string body(300, 'x');  // long enough that a split write would show
  std::vector<std::thread> writers;
  StdoutDeviceLog log(2, "pfx ");
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, &body, t] {
      for (int i = 0; i < kPerThread; ++i) log.verbose(std::to_string(t) + " " + body);
    });
  }
  std::vector<std::string> records;
  for (int i = 0; i < kThreads * kPerThread; ++i) records.push_back(next_record(true));
  for (auto& w : writers) w.join();
  std::string extra = next_record();
  TearDown();  // give standard output back before any assertion prints
  SetUp();
  EXPECT_EQ(extra, "");
  std::vector<int> per_thread(kThreads);
  for (const std::string& r : records) {
    ASSERT_THAT(r, testing::MatchesRegex("^DEBUG: pfx [0-9/]{10} [0-9:]{8} [0-7] x{300}\n"));
    per_thread[size_t(r[31] - '0')]++;
  }
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kPerThread));
}

}  // namespace
}  // namespace burrow::wg
