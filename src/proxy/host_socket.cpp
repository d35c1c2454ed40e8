#include "src/proxy/host_socket.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/tunnel/workers/thread_plan.hpp"

namespace burrow {
namespace {

// One thread with its event loop; it lives as long as the process.
class LoopThread {
 public:
  explicit LoopThread(std::string name)
      : thread_([this, name = std::move(name)] {
          pthread_setname_np(pthread_self(), name.c_str());  // for top -H and perf
          io_.run();
        }) {}
  ~LoopThread() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Makes the loop's own descriptors (its epoll set, its wake-up and timer descriptors)
  // now: they are the process's for good, so they belong with what it holds at start.
  void make_descriptors() { asio::steady_timer{io_}; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// The socket thread makes sockets (and starts TCP connects) and allocates nothing else,
// so the records that asio keeps of them pack its arena. The UDP workers and the socket
// thread are as many as the thread plan says.
class HostSocketThreads {
 public:
  // A thread that cannot start (a limit on processes) leaves its work to the network
  // thread: sockets opened in place, datagrams exchanged there or on the workers started.
  explicit HostSocketThreads(const tunnel::ThreadPlan& plan) {
    try {
      if (plan.socket_thread) socket_thread_.emplace("burrow-sockets");
      for (unsigned i = 0; i < plan.udp_workers; ++i) {
        udp_.push_back(std::make_unique<LoopThread>("burrow-udp-" + std::to_string(i)));
        udp_.back()->make_descriptors();
      }
    } catch (const std::system_error&) {
      // The rest would fail too.
    }
    tunnel::log_threads_missing("UDP worker", unsigned(udp_.size()), plan.udp_workers);
    if (plan.socket_thread && !socket_thread_) tunnel::log_threads_missing("socket", 0, 1);
  }

  // Nothing where sockets are opened in place.
  std::optional<asio::any_io_executor> socket_thread() {
    if (!socket_thread_) return std::nullopt;
    return socket_thread_->executor();
  }
  asio::any_io_executor next_udp(asio::any_io_executor here) {
    if (udp_.empty()) return here;
    return udp_[turn_++ % udp_.size()]->executor();
  }

 private:
  std::optional<LoopThread> socket_thread_;
  std::vector<std::unique_ptr<LoopThread>> udp_;
  std::atomic<size_t> turn_ = 0;
};

HostSocketThreads& threads() {
  static HostSocketThreads instance(tunnel::thread_plan());
  return instance;
}

}  // namespace

void start_host_socket_threads() {
  threads();
}

asio::any_io_executor udp_worker_executor(asio::any_io_executor here) {
  return threads().next_udp(std::move(here));
}

asio::awaitable<std::error_code> open_apart(std::function<std::error_code()> open) {
  const std::optional<asio::any_io_executor> socket_thread = threads().socket_thread();
  if (!socket_thread) co_return open();
  // The caller waits for the result, so the socket is never used by two threads at once.
  co_return co_await asio::co_spawn(
      *socket_thread, [&]() -> asio::awaitable<std::error_code> { co_return open(); },
      asio::use_awaitable);
}

}  // namespace burrow
