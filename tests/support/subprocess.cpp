#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace burrow::testing {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

int status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits until the process behind `pidfd` has ended, at most `timeout`.
bool wait_ended(int pidfd, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, left > 0 ? int(left) : 0);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The child's side of start(): only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, int output_fd, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0)
    ::_exit(127);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execvp(argv[0], argv);
  ::_exit(127);
}

}  // namespace

Result<Subprocess> Subprocess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no command given");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int output_fd = ::memfd_create("command-output", MFD_CLOEXEC);
  if (output_fd < 0) return fail(errno_text("memfd_create"));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(output_fd);
    return fail(errno_text("fork"));
  }
  if (pid == 0) exec_child(args.data(), output_fd, parent);
  // Set the group from this side too, so a kill of the group right away cannot miss it.
  ::setpgid(pid, pid);
  // By system call: the glibc 2.36 header for pidfd_open lacks C linkage for C++.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    auto error = errno_text("pidfd_open");
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(output_fd);
    return fail(error);
  }
  return Subprocess(pid, pidfd, output_fd);
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      result_(std::move(other.result_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    result_ = std::move(other.result_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  release();
}

void Subprocess::release() {
  if (pid_ > 0 && !result_) stop();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (output_fd_ >= 0) ::close(output_fd_);
  pid_ = pidfd_ = output_fd_ = -1;
}

std::string Subprocess::output_so_far() const {
  if (result_) return result_->output;
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(output_fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    offset += n;
  }
  return out;
}

CommandResult Subprocess::collect(int wait_status, bool timed_out) {
  // Whatever the command left running in its group ends with it.
  ::kill(-pid_, SIGKILL);
  CommandResult r{status_code(wait_status), timed_out, output_so_far()};
  result_ = r;
  return r;
}

std::optional<CommandResult> Subprocess::try_wait() {
  if (result_) return result_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  return collect(st, false);
}

CommandResult Subprocess::wait(Duration timeout) {
  if (result_) return *result_;
  bool ended = wait_ended(pidfd_, timeout);
  if (!ended) ::kill(-pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  return collect(st, !ended);
}

CommandResult Subprocess::stop() {
  if (auto r = try_wait()) return *r;
  ::kill(-pid_, SIGTERM);
  if (wait_ended(pidfd_, std::chrono::seconds(2))) return wait(Duration::zero());
  ::kill(-pid_, SIGKILL);
  return wait(std::chrono::seconds(10));
}

CommandResult run_command(const std::vector<std::string>& argv, Duration timeout) {
  auto p = Subprocess::start(argv);
  if (!p) return CommandResult{-1, false, p.error().text};
  return p->wait(timeout);
}

std::string shell_quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

}  // namespace burrow::testing
