#include "tests/support/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace burrow::testing {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for its new parent to reap it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Subprocess, ReportsExitStatusAndInterleavedOutput) {
  auto r = run_command({"sh", "-c", "echo one; echo two >&2; echo three; exit 4"});
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  EXPECT_TRUE(run_command({"true"}).ok());
  EXPECT_EQ(run_command({"/nonexistent/program"}).exit_status, 127);
}

TEST(Subprocess, TimeoutKillsTheCommandAndWhatItStarted) {
  std::string pidfile = ::testing::TempDir() + "subprocess_" + std::to_string(::getpid());
  auto r =
      run_command({"sh", "-c", "sleep 30 & echo $! > " + shell_quote(pidfile) + "; wait"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  ::unlink(pidfile.c_str());
  // The orphaned sleep was killed with its group; allow its new parent a moment to reap.
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = ended(child)); ++i) ::usleep(20'000);
  EXPECT_TRUE(gone) << "process " << child << " outlived its command";
}

TEST(Subprocess, BackgroundCommandIsPolledThenStopped) {
  auto p = Subprocess::start({"sh", "-c", "echo started; exec sleep 30"});
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_FALSE(p->try_wait());
  for (int i = 0; i < 250 && p->output_so_far().empty(); ++i) ::usleep(20'000);
  EXPECT_EQ(p->output_so_far(), "started\n");
  auto r = p->stop();
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_TRUE(ended(p->pid()));
  // Collected once, the result stays.
  ASSERT_TRUE(p->try_wait());
  EXPECT_EQ(p->try_wait()->exit_status, 128 + SIGTERM);
}

TEST(Subprocess, DestructorStopsARunningCommand) {
  pid_t pid = -1;
  {
    auto p = Subprocess::start({"sleep", "30"});
    ASSERT_TRUE(p) << p.error().text;
    pid = p->pid();
  }
  EXPECT_TRUE(ended(pid));
}

TEST(ShellQuote, KeepsAnyTextOneWord) {
  for (std::string text : {"plain", "two words", "it's", "$HOME `x` \"q\"", ""}) {
    auto r = run_command({"sh", "-c", "printf %s " + shell_quote(text)});
    EXPECT_EQ(r.output, text);
  }
}

}  // namespace
}  // namespace burrow::testing
