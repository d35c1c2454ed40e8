#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace burrow::testing {

// How a command ended.
struct CommandResult {
  // The exit code, or 128 + the signal number when a signal ended it.
  int exit_status = -1;
  // The command was still running at its deadline and was killed.
  bool timed_out = false;
  // Its standard output and standard error, interleaved as written.
  std::string output;

  bool ok() const { return exit_status == 0 && !timed_out; }
};

// A command running in the background, in a process group of its own so that whatever it
// starts can be ended with it. Its output goes to an anonymous in-memory file, read when it
// is collected. It gets SIGKILL if the thread that started it dies, so a crashed test leaves
// no process behind. The destructor stops it.
class Subprocess {
 public:
  static Result<Subprocess> start(const std::vector<std::string>& argv);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // The result if the command has ended, without waiting.
  std::optional<CommandResult> try_wait();
  // Waits at most `timeout` for the end; past it the process group is killed.
  CommandResult wait(Duration timeout);
  // Asks the command to end (SIGTERM), kills it after two seconds, and collects it.
  CommandResult stop();
  // What the command has written so far, while it runs (to see a server is ready, say).
  std::string output_so_far() const;

 private:
  Subprocess(pid_t pid, int pidfd, int output_fd)
      : pid_(pid), pidfd_(pidfd), output_fd_(output_fd) {}
  CommandResult collect(int wait_status, bool timed_out);
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_fd_ = -1;
  std::optional<CommandResult> result_;
};

// Runs argv[0] (searched in PATH) with the arguments and waits at most `timeout`.
CommandResult run_command(const std::vector<std::string>& argv,
                          Duration timeout = std::chrono::seconds(30));

// Quotes a text for sh, so that it stands as one word.
std::string shell_quote(const std::string& text);

}  // namespace burrow::testing
