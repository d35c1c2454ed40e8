#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace burrow::tunnel {

// Hands one result from the network thread to a thread that waits for it.
template <class T>
class Handoff {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    ready_.notify_one();
  }
  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// Runs `f` on the network thread of `io` and waits for its result; on that thread
// itself, runs it at once. The io_context must be running.
template <class F>
auto run_on_loop(asio::io_context& io, F&& f) {
  using R = std::invoke_result_t<F>;
  if (io.get_executor().running_in_this_thread()) return f();
  if constexpr (std::is_void_v<R>) {
    Handoff<bool> done;
    asio::post(io, [&] {
      f();
      done.put(true);
    });
    done.take();
  } else {
    Handoff<R> handoff;
    asio::post(io, [&] { handoff.put(f()); });
    return handoff.take();
  }
}

// Runs a coroutine on the network thread and waits for what it returns.
template <class T>
T wait_for(asio::io_context& io, asio::awaitable<T> op) {
  Handoff<T> handoff;
  asio::co_spawn(io, std::move(op),
                 [&](std::exception_ptr, T value) { handoff.put(std::move(value)); });
  return handoff.take();
}

}  // namespace burrow::tunnel
