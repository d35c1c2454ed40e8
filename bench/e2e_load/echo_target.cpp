#include "bench/e2e_load/echo_target.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/e2e_load/net.hpp"

namespace burrow::e2e_load {
namespace {

constexpr uint64_t kListener = ~uint64_t(0);
constexpr uint64_t kDatagrams = ~uint64_t(0) - 1;
constexpr size_t kBatch = 64;
constexpr size_t kDatagramSize = 2048;

class EchoThread {
 public:
  explicit EchoThread(uint16_t port)
      : listener_(reuseport_socket(SOCK_STREAM, port)), udp_(reuseport_socket(SOCK_DGRAM, port)) {
    epoll_.add(listener_.get(), EPOLLIN, kListener);
    epoll_.add(udp_.get(), EPOLLIN, kDatagrams);
  }

  [[noreturn]] void run() {
    for (;;) {
      for (const epoll_event& e : epoll_.wait(std::chrono::seconds(1))) {
        if (e.data.u64 == kListener) {
          accept_all();
        } else if (e.data.u64 == kDatagrams) {
          echo_datagrams();
        } else {
          serve(int(e.data.u64), e.events);
        }
      }
    }
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_.add(fd, EPOLLIN, uint64_t(fd));
    }
  }

  enum class Sent { all, part, failed };

  // What a connection sent goes back to it. When the socket will not take it all, the
  // rest waits and the connection is not read until it has gone, so an echo holds at
  // most one read's worth per connection.
  void serve(int fd, uint32_t events) {
    auto waiting = unsent_.find(fd);
    if (waiting != unsent_.end()) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      const Sent sent = flush(fd, waiting->second);
      if (sent == Sent::failed) return drop(fd);
      if (sent == Sent::part) return;
      unsent_.erase(waiting);
      epoll_.modify(fd, EPOLLIN, uint64_t(fd));
    }
    const ssize_t n = ::recv(fd, buffer_, sizeof buffer_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return drop(fd);
    std::string rest(buffer_, size_t(n));
    const Sent sent = flush(fd, rest);
    if (sent == Sent::failed) return drop(fd);
    if (sent == Sent::all) return;
    unsent_.emplace(fd, std::move(rest));
    epoll_.modify(fd, EPOLLOUT, uint64_t(fd));
  }

  // Sends what the socket takes of `data` and keeps the rest.
  Sent flush(int fd, std::string& data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Sent::part;
      if (n < 0) return Sent::failed;
      data.erase(0, size_t(n));
    }
    return Sent::all;
  }

  void drop(int fd) {
    unsent_.erase(fd);
    ::close(fd);
  }

  void echo_datagrams() {
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov_[i] = {datagrams_[i], kDatagramSize};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &from_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(udp_.get(), msgs_, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) iov_[i].iov_len = msgs_[i].msg_len;
      // A reply the socket cannot take now is lost, as a datagram may be; the client
      // counts it as a failed exchange.
      ::sendmmsg(udp_.get(), msgs_, unsigned(n), MSG_DONTWAIT);
      if (size_t(n) < kBatch) return;
    }
  }

  Fd listener_;
  Fd udp_;
  Epoll epoll_;
  std::unordered_map<int, std::string> unsent_;
  char buffer_[65536];
  char datagrams_[kBatch][kDatagramSize];
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch];
  sockaddr_in from_[kBatch];
};

}  // namespace

void run_echo_target(uint16_t port, size_t threads) {
  // Every thread binds before any serves, so a failure to bind shows at once.
  std::vector<std::unique_ptr<EchoThread>> echoes;
  for (size_t i = 0; i < threads; ++i) echoes.push_back(std::make_unique<EchoThread>(port));
  for (size_t i = 1; i < threads; ++i) std::thread([e = echoes[i].get()] { e->run(); }).detach();
  echoes[0]->run();
}

}  // namespace burrow::e2e_load
