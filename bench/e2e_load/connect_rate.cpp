// connect-rate: each slot connects, sends one byte, waits for its echo and closes, then
// starts again. The socket is watched edge-triggered for reading and writing from the
// start, so a connection costs one epoll_ctl (the close removes it).

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "bench/e2e_load/rates.hpp"

namespace burrow::e2e_load {
namespace {

class ConnectSlots {
 public:
  explicit ConnectSlots(const RateOptions& options)
      : to_(options.to), slots_(options.concurrency) {}

  Tally run(Clock::time_point until) {
    run_until(
        epoll_, until, [this](Clock::time_point now) { check(now); },
        [this](const epoll_event& e) { advance(e.data.u64, e.events); });
    return tally_;
  }

 private:
  enum class State { empty, connecting, sent };
  struct Slot {
    Fd fd;
    State state = State::empty;
    Clock::time_point started;
  };

  // Fails what ran out of time and fills the empty slots.
  void check(Clock::time_point now) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.state != State::empty && now - slot.started > kExchangeTimeout) fail(slot);
      if (slot.state == State::empty) start(i, now);
    }
  }

  void start(size_t i, Clock::time_point now) {
    Slot& slot = slots_[i];
    slot.fd = start_connect(to_);
    if (!slot.fd.valid()) {
      ++tally_.failed;  // out of ports or descriptors: the slot waits for the next check
      return;
    }
    slot.state = State::connecting;
    slot.started = now;
    epoll_.add(slot.fd.get(), EPOLLIN | EPOLLOUT | EPOLLET, i);
  }

  void fail(Slot& slot) {
    ++tally_.failed;
    slot.fd.reset();
    slot.state = State::empty;
  }

  void advance(size_t i, uint32_t events) {
    Slot& slot = slots_[i];
    if (slot.state == State::connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(slot.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & EPOLLERR)) return fail(slot);
      if (!(events & EPOLLOUT)) return;
      if (::send(slot.fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return fail(slot);
      slot.state = State::sent;
    }
    if (slot.state != State::sent) return;
    char echo = 0;
    const ssize_t n = ::recv(slot.fd.get(), &echo, 1, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n != 1 || echo != 'x') return fail(slot);
    ++tally_.done;
    slot.fd.reset();
    slot.state = State::empty;
    start(i, Clock::now());
  }

  const sockaddr_in to_;
  Epoll epoll_;
  std::vector<Slot> slots_;
  Tally tally_;
};

}  // namespace

Tally connect_worker(const RateOptions& options, Clock::time_point until) {
  return ConnectSlots(options).run(until);
}

}  // namespace burrow::e2e_load
