#pragma once

// The socket plumbing every mode of the load tool shares: an owned descriptor, IPv4
// addresses from the command line, an epoll set, and the one clock all deadlines use.

#include <netinet/in.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace burrow::e2e_load {

using Clock = std::chrono::steady_clock;

// How long one exchange, connect or read may take before it counts as failed.
constexpr auto kExchangeTimeout = std::chrono::seconds(2);

[[noreturn]] void die(const std::string& text);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// HOST (a dotted IPv4 address) and PORT as given on the command line; dies when either
// is not one.
sockaddr_in ipv4_address(const std::string& host, const std::string& port);
uint16_t port_number(const std::string& text);

// A socket bound to 0.0.0.0:port with SO_REUSEPORT, so that each thread can have its own
// and the kernel spreads flows over them. TCP ones listen.
Fd reuseport_socket(int type, uint16_t port);

// A non-blocking TCP socket whose connect to `to` has started.
Fd start_connect(const sockaddr_in& to);

// Waits up to the exchange timeout for fd to be ready for `events` (POLLIN, POLLOUT);
// false when it was not.
bool wait_ready(int fd, short events, Clock::duration timeout = kExchangeTimeout);

// A connected, non-blocking TCP socket, or an invalid Fd when the connect failed or took
// longer than the exchange timeout.
Fd connect_within_timeout(const sockaddr_in& to);

class Epoll {
 public:
  Epoll();
  void add(int fd, uint32_t events, uint64_t data);
  void modify(int fd, uint32_t events, uint64_t data);
  // The events that are ready, waiting at most `timeout`.
  std::span<epoll_event> wait(Clock::duration timeout);

 private:
  void control(int op, int fd, uint32_t events, uint64_t data);

  Fd fd_;
  epoll_event events_[256];
};

}  // namespace burrow::e2e_load
