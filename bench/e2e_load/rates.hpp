#pragma once

// The rate clients: as many exchanges as they can make in a given time, from several
// threads, each keeping `concurrency` exchanges in flight. An exchange that has not
// finished after the exchange timeout counts as failed and is replaced; one that fails
// at once leaves its slot empty until the next check (a tenth of a second), so that a
// refusing peer is not hammered. When the time is up the exchanges still in flight are
// left uncounted: they have neither finished nor run out of time.
//
// Each prints "per_second N failures F", N the finished exchanges per second of the run.

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bench/e2e_load/net.hpp"

namespace burrow::e2e_load {

struct RateOptions {
  sockaddr_in to;
  Clock::duration length;
  size_t workers;
  size_t concurrency;  // exchanges in flight per worker
};

struct Tally {
  uint64_t done = 0;
  uint64_t failed = 0;
};

// How often a worker looks for exchanges that ran out of time or slots left empty.
constexpr auto kCheckEvery = std::chrono::milliseconds(100);

// A worker's loop until `until`: check(now) every kCheckEvery, on_event(event) for each
// event of `epoll` between.
template <class Check, class OnEvent>
void run_until(Epoll& epoll, Clock::time_point until, Check check, OnEvent on_event) {
  auto next_check = Clock::now();
  for (auto now = next_check; now < until; now = Clock::now()) {
    if (now >= next_check) {
      check(now);
      next_check = now + kCheckEvery;
    }
    for (const epoll_event& e : epoll.wait(std::min(next_check, until) - now)) on_event(e);
  }
}

// connect, one byte each way, close.
Tally connect_worker(const RateOptions& options, Clock::time_point until);
// One datagram out and its echo back, on each of `concurrency` sockets.
Tally udp_worker(const RateOptions& options, Clock::time_point until);

// Runs `worker` on options.workers threads and prints the line.
void run_rate(const RateOptions& options, Tally (*worker)(const RateOptions&, Clock::time_point));

}  // namespace burrow::e2e_load
