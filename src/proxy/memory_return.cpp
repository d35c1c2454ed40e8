#include "src/proxy/memory_return.hpp"

#include <malloc.h>

#include <chrono>

namespace burrow {

using Quiet = std::chrono::steady_clock;
constexpr std::chrono::seconds kQuietFor{1};

struct MemoryReturn::State {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  Quiet::time_point last_release{};
  bool waiting = false;
};

MemoryReturn::MemoryReturn(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void MemoryReturn::released() {
  // UDP workers end on threads of their own; the state belongs to the executor's thread.
  asio::dispatch(state_->timer.get_executor(), [state = state_] {
    state->last_release = Quiet::now();
    if (state->waiting) return;
    state->waiting = true;
    wait_for_quiet(state);
  });
}

void MemoryReturn::wait_for_quiet(const std::shared_ptr<State>& state) {
  state->timer.expires_at(state->last_release + kQuietFor);
  state->timer.async_wait([state](const asio::error_code& ec) {
    if (ec) return;
    if (Quiet::now() - state->last_release < kQuietFor) {
      wait_for_quiet(state);
      return;
    }
    state->waiting = false;
    malloc_trim(0);
  });
}

}  // namespace burrow
