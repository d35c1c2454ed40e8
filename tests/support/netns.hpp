#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "tests/support/subprocess.hpp"

namespace burrow::testing {

// A network namespace made for one test, with a name unique to this process and call
// (`<prefix>-<pid>-<n>`), so tests can run side by side. Commands run in it through
// `ip netns exec`, as shell command lines. The destructor stops every background command
// started here (by its PID, through its process group) and deletes the namespace. A test
// process killed before that leaves its namespaces behind; the next create() with the same
// prefix removes those whose process is gone.
class NetNamespace {
 public:
  // Creates the namespace and brings its loopback interface up.
  static Result<NetNamespace> create(std::string_view prefix = "burrow");

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  ~NetNamespace();

  const std::string& name() const { return name_; }

  // Runs `sh -c command` inside the namespace and waits at most `timeout`; a command still
  // running then is killed and reported with timed_out.
  CommandResult run(const std::string& command, Duration timeout = std::chrono::seconds(30));
  // Starts `sh -c command` inside the namespace in the background and returns its PID.
  Result<pid_t> start(const std::string& command);
  // The result of a background command if it has ended, without waiting.
  std::optional<CommandResult> try_wait(pid_t pid);
  // Waits at most `timeout` for a background command; past it the command is killed.
  CommandResult wait(pid_t pid, Duration timeout);
  // Ends a background command (SIGTERM, then SIGKILL) and returns how it ended.
  CommandResult stop(pid_t pid);
  // What a background command has written so far.
  std::string output(pid_t pid) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::vector<std::string> in_namespace(const std::string& command) const;
  void destroy();

  std::string name_;
  std::map<pid_t, Subprocess> background_;
};

}  // namespace burrow::testing
