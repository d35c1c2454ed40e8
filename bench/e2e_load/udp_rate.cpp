// udp-rate: each slot is a connected UDP socket of its own (its own flow, as separate
// clients would be) with one request out at a time. A request carries the slot's
// sequence number, so a late echo of one that already counted as failed is recognised
// and dropped instead of being taken for the answer to the next.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/e2e_load/rates.hpp"

namespace burrow::e2e_load {
namespace {

class UdpSlots {
 public:
  explicit UdpSlots(const RateOptions& options) : slots_(options.concurrency) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      slot.fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!slot.fd.valid() ||
          ::connect(slot.fd.get(), reinterpret_cast<const sockaddr*>(&options.to),
                    sizeof options.to) != 0) {
        die(std::string("UDP socket: ") + std::strerror(errno));
      }
      epoll_.add(slot.fd.get(), EPOLLIN, i);
    }
  }

  Tally run(Clock::time_point until) {
    run_until(
        epoll_, until, [this](Clock::time_point now) { check(now); },
        [this](const epoll_event& e) { receive(e.data.u64); });
    return tally_;
  }

 private:
  struct Slot {
    Fd fd;
    uint64_t sequence = 0;
    bool waiting = false;
    Clock::time_point sent;
  };

  void check(Clock::time_point now) {
    for (Slot& slot : slots_) {
      if (slot.waiting && now - slot.sent > kExchangeTimeout) fail(slot);
      if (!slot.waiting) send(slot, now);
    }
  }

  void send(Slot& slot, Clock::time_point now) {
    ++slot.sequence;
    if (::send(slot.fd.get(), &slot.sequence, sizeof slot.sequence, 0) != sizeof slot.sequence) {
      ++tally_.failed;  // the slot tries again at the next check
      return;
    }
    slot.waiting = true;
    slot.sent = now;
  }

  void fail(Slot& slot) {
    ++tally_.failed;
    slot.waiting = false;
  }

  void receive(size_t i) {
    Slot& slot = slots_[i];
    for (;;) {
      uint64_t echo = 0;
      const ssize_t n = ::recv(slot.fd.get(), &echo, sizeof echo, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        // The host's report that the peer refused (ICMP): this request has failed.
        if (slot.waiting) fail(slot);
        continue;
      }
      if (!slot.waiting || n != sizeof echo || echo != slot.sequence) continue;  // late
      ++tally_.done;
      slot.waiting = false;
      send(slot, Clock::now());
    }
  }

  Epoll epoll_;
  std::vector<Slot> slots_;
  Tally tally_;
};

}  // namespace

Tally udp_worker(const RateOptions& options, Clock::time_point until) {
  return UdpSlots(options).run(until);
}

}  // namespace burrow::e2e_load
