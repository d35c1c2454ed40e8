#include "tests/support/stack_over_tun.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace burrow::testing {

Result<std::unique_ptr<StackOverTun>> StackOverTun::create(StackOverTunConfig config) {
  auto tun = TunLink::create(config.tun);
  if (!tun) return std::unexpected(tun.error());
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  auto s = std::unique_ptr<StackOverTun>(new StackOverTun(config, std::move(*tun), wake_fd));
  if (!s->stack_) return fail("create stack on " + config.local.to_string());
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

StackOverTun::StackOverTun(StackOverTunConfig config, TunLink tun, int wake_fd)
    : config_(std::move(config)), random_(config_.seed), tun_(std::move(tun)), wake_fd_(wake_fd) {
  auto stack = net::Stack::create(config_.local, config_.local, tun_.mtu(), random_);
  if (!stack) return;
  stack_ = std::move(*stack);
  tcp_ = std::make_unique<net::TcpLayer>(
      stack_->ip_sender(), random_, [s = stack_.get()](const IpAddress& a) { return s->owns(a); },
      [this] { return now_; }, config_.tcp);
  stack_->attach_tcp(tcp_.get());
  link_ = std::make_unique<MemoryLink>(*stack_, tun_, config_.to_kernel, config_.from_kernel);
}

StackOverTun::~StackOverTun() {
  if (thread_.joinable()) {
    // Sockets go on the stack's thread, before the loop ends.
    call([this] {
      stack_->attach_tcp(nullptr);
      tcp_.reset();
    });
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(wake_fd_);
}

void StackOverTun::post(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(f));
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void StackOverTun::run_tasks() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    now.swap(tasks_);
  }
  for (auto& f : now) f();
}

void StackOverTun::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // The socket calls take the pass's first time, and every round of the link a time no
    // earlier: the kernel often answers inside the TUN write, so one pass can last
    // milliseconds, and a stack held at the pass's first instant would time, pace and
    // stamp by a clock that stands still.
    now_ = Clock::now();
    run_tasks();
    link_->pump([this] {
      now_ = std::max(now_, Clock::now());
      if (stack_->next_deadline() <= now_) stack_->on_timer(now_);
      stack_->advance_time(now_);
      return now_;
    });
    wait(std::min(stack_->next_deadline(), link_->next_release_time()));
  }
}

// Sleeps until the TUN has a packet, a task was posted, or `deadline` passes.
void StackOverTun::wait(Instant deadline) {
  pollfd fds[2] = {{tun_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  timespec timeout{};
  timespec* timeout_ptr = nullptr;
  if (deadline != kNever) {
    const auto left = std::max(deadline - Clock::now(), Duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    timeout_ptr = &timeout;
  }
  if (::ppoll(fds, 2, timeout_ptr, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
}

}  // namespace burrow::testing
