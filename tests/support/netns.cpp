#include "tests/support/netns.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>

namespace burrow::testing {
namespace {

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Removes namespaces that test processes now dead left behind (killed before their
// destructors ran, by a time-out say): named <prefix>-<pid>-<n> with no process <pid>.
void remove_stale(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    std::string_view rest(name);
    if (!rest.starts_with(prefix) || rest.substr(prefix.size(), 1) != "-") continue;
    rest.remove_prefix(prefix.size() + 1);
    pid_t pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    if (::kill(pid, 0) < 0 && errno == ESRCH)
      run_command({"ip", "netns", "delete", name}, std::chrono::seconds(10));
  }
}

CommandResult unknown_pid(pid_t pid) {
  return CommandResult{-1, false, "no background command with PID " + std::to_string(pid)};
}

}  // namespace

Result<NetNamespace> NetNamespace::create(std::string_view prefix) {
  remove_stale(prefix);
  std::string name = unique_name(prefix);
  if (auto r = run_command({"ip", "netns", "add", name}); !r.ok())
    return fail("ip netns add " + name + ": " + r.output);
  NetNamespace ns(std::move(name));  // from here on the destructor removes it
  if (auto r = run_command({"ip", "-n", ns.name_, "link", "set", "lo", "up"}); !r.ok())
    return fail("loopback up in " + ns.name_ + ": " + r.output);
  return ns;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept
    : name_(std::exchange(other.name_, {})), background_(std::move(other.background_)) {
  other.background_.clear();
}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    destroy();
    name_ = std::exchange(other.name_, {});
    background_ = std::move(other.background_);
    other.background_.clear();
  }
  return *this;
}

NetNamespace::~NetNamespace() {
  destroy();
}

void NetNamespace::destroy() {
  // Processes first: a namespace lives on as long as a process is inside it.
  for (auto& [pid, process] : background_) process.stop();
  background_.clear();
  if (!name_.empty()) run_command({"ip", "netns", "delete", name_}, std::chrono::seconds(10));
  name_.clear();
}

std::vector<std::string> NetNamespace::in_namespace(const std::string& command) const {
  // `ip netns exec` runs the command in place of itself (same PID), so the process group
  // that Subprocess makes holds the command and everything it starts.
  return {"ip", "netns", "exec", name_, "sh", "-c", command};
}

CommandResult NetNamespace::run(const std::string& command, Duration timeout) {
  return run_command(in_namespace(command), timeout);
}

Result<pid_t> NetNamespace::start(const std::string& command) {
  auto process = Subprocess::start(in_namespace(command));
  if (!process) return std::unexpected(process.error());
  pid_t pid = process->pid();
  background_.emplace(pid, std::move(*process));
  return pid;
}

std::optional<CommandResult> NetNamespace::try_wait(pid_t pid) {
  auto it = background_.find(pid);
  if (it == background_.end()) return unknown_pid(pid);
  return it->second.try_wait();
}

CommandResult NetNamespace::wait(pid_t pid, Duration timeout) {
  auto it = background_.find(pid);
  return it == background_.end() ? unknown_pid(pid) : it->second.wait(timeout);
}

CommandResult NetNamespace::stop(pid_t pid) {
  auto it = background_.find(pid);
  return it == background_.end() ? unknown_pid(pid) : it->second.stop();
}

std::string NetNamespace::output(pid_t pid) const {
  auto it = background_.find(pid);
  return it == background_.end() ? std::string() : it->second.output_so_far();
}

}  // namespace burrow::testing
