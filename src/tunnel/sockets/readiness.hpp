#pragma once

#include <asio.hpp>

namespace burrow::tunnel {

// A wait that a socket's readiness callback cuts short, for coroutines on the network
// thread. A notify() with nobody waiting is lost, so a waiter always retries its
// operation first and waits only when that would block; both run on one thread, so no
// readiness can slip in between.
class Readiness {
 public:
  explicit Readiness(asio::io_context& io) : timer_(io) {}

  void notify() { timer_.cancel(); }

  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace burrow::tunnel
