#include "bench/e2e_load/net.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace burrow::e2e_load {

void die(const std::string& text) {
  std::fprintf(stderr, "e2e_load: %s\n", text.c_str());
  std::exit(2);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t port_number(const std::string& text) {
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port == 0 || port > 65535) die("bad port " + text);
  return uint16_t(port);
}

sockaddr_in ipv4_address(const std::string& host, const std::string& port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port_number(port));
  if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) die("bad IPv4 address " + host);
  return sin;
}

Fd reuseport_socket(int type, uint16_t port) {
  Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) die(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    die("bind port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), 4096) != 0) {
    die(std::string("listen: ") + std::strerror(errno));
  }
  return fd;
}

Fd start_connect(const sockaddr_in& to) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    fd.reset();
  }
  return fd;
}

bool wait_ready(int fd, short events, Clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Fd connect_within_timeout(const sockaddr_in& to) {
  Fd fd = start_connect(to);
  if (!fd.valid() || !wait_ready(fd.get(), POLLOUT)) return Fd();
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return Fd();
  return fd;
}

Epoll::Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!fd_.valid()) die(std::string("epoll: ") + std::strerror(errno));
}

void Epoll::add(int fd, uint32_t events, uint64_t data) {
  control(EPOLL_CTL_ADD, fd, events, data);
}

void Epoll::modify(int fd, uint32_t events, uint64_t data) {
  control(EPOLL_CTL_MOD, fd, events, data);
}

void Epoll::control(int op, int fd, uint32_t events, uint64_t data) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = data;
  if (::epoll_ctl(fd_.get(), op, fd, &e) != 0) {
    die(std::string("epoll_ctl: ") + std::strerror(errno));
  }
}

std::span<epoll_event> Epoll::wait(Clock::duration timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  const int n = ::epoll_wait(fd_.get(), events_, 256, int(ms < 0 ? 0 : ms));
  return std::span(events_, size_t(n < 0 ? 0 : n));
}

}  // namespace burrow::e2e_load
