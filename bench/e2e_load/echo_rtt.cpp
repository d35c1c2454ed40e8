#include "bench/e2e_load/echo_rtt.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "bench/e2e_load/net.hpp"

namespace burrow::e2e_load {
namespace {

// One byte out and its echo back, every wait bounded; false when it did not come.
bool round_trip(int fd) {
  if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
  for (;;) {
    char echo = 0;
    const ssize_t n = ::recv(fd, &echo, 1, 0);
    if (n == 1) return echo == 'x';
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!wait_ready(fd, POLLIN)) return false;
  }
}

}  // namespace

int run_echo_rtt(const sockaddr_in& to, size_t count) {
  Fd fd = connect_within_timeout(to);
  if (!fd.valid()) {
    std::fprintf(stderr, "echo-rtt: could not connect\n");
    return 1;
  }
  std::vector<double> us;
  us.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!round_trip(fd.get())) {
      std::fprintf(stderr, "echo-rtt: the echo did not come back\n");
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  const size_t n = us.size();
  const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  const double p99 = us[std::min(n - 1, size_t(double(n) * 0.99))];
  std::printf("median_us %.0f p99_us %.0f\n", median, p99);
  return 0;
}

}  // namespace burrow::e2e_load
