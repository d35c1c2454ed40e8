#include "src/proxy/host_socket.hpp"

#include <pthread.h>

#include <thread>

namespace burrow {
namespace {

// The thread that opens host sockets; it lives as long as the process.
class Opener {
 public:
  Opener()
      : thread_([this] {
          pthread_setname_np(pthread_self(), "burrow-sockets");  // for top -H and perf
          io_.run();
        }) {}
  ~Opener() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

Opener& opener() {
  static Opener instance;
  return instance;
}

}  // namespace

void start_host_socket_thread() {
  opener();
}

asio::awaitable<std::error_code> open_apart(std::function<std::error_code()> open) {
  // The caller waits for the result, so the socket is never used by two threads at once.
  co_return co_await asio::co_spawn(
      opener().executor(), [&]() -> asio::awaitable<std::error_code> { co_return open(); },
      asio::use_awaitable);
}

}  // namespace burrow
