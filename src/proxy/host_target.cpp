#include "src/proxy/host_target.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/proxy/host_socket.hpp"

namespace burrow {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric port must fit 16 bits. The resolver would wrap 99999 to 34463 instead of
// refusing it, so numbers are checked here and only service names go to the resolver.
Status check_port(const HostPort& hp, std::string_view target) {
  if (hp.port.empty()) return fail("address " + std::string(target) + ": no port");
  if (!all_digits(hp.port)) return {};
  unsigned long value = hp.port.size() > 5 ? 65536 : std::stoul(hp.port);
  if (value > 65535) return fail("address " + std::string(target) + ": invalid port");
  return {};
}

// An empty host means this machine, as it does for the host's own tools.
std::string host_or_local(const HostPort& hp) {
  return hp.host.empty() ? "localhost" : hp.host;
}

// The addresses of a target, in the resolver's order.
template <class Protocol>
asio::awaitable<Result<std::vector<typename Protocol::endpoint>>> resolve(std::string_view target) {
  using Endpoints = std::vector<typename Protocol::endpoint>;
  auto hp = split_host_port(target);
  if (!hp) co_return std::unexpected(hp.error());
  if (auto ok = check_port(*hp, target); !ok) co_return std::unexpected(ok.error());
  // An address written as numbers is its own answer. The resolver looks names up one at
  // a time on a thread of its own, at a few hundred microseconds each (it checks which
  // address families the host has): asked for every connection and datagram, it held
  // them to a few thousand a second.
  std::error_code ec;
  if (all_digits(hp->port)) {
    const asio::ip::address address = asio::ip::make_address(hp->host, ec);
    if (!ec) co_return Endpoints{{address, uint16_t(std::stoul(hp->port))}};
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host_or_local(*hp), hp->port,
                                                 redirect_error(use_awaitable, ec));
  if (ec) co_return fail("lookup " + std::string(target) + ": " + ec.message());
  if (results.empty()) co_return fail("lookup " + std::string(target) + ": no address found");
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

void set_keepalive(asio::ip::tcp::socket& s) {
  int on = 1, idle = 15, interval = 15, count = 9;
  int fd = s.native_handle();
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Sets the socket's options and starts its connect without waiting: "in progress" when
// the target has not answered yet. On loopback the kernel does most of the handshake's
// work, the target's side too, inside this one system call, which is why it runs on the
// socket thread with the open: on the network thread it was a fifth of the cost of a short
// connection.
std::error_code start_connect(asio::ip::tcp::socket& socket,
                              const asio::ip::tcp::endpoint& endpoint) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  set_keepalive(socket);
  socket.native_non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(socket.native_handle(), endpoint.data(), socklen_t(endpoint.size())) == 0) {
    return {};
  }
  // An interrupted connect goes on by itself, as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return asio::error::in_progress;
  return {errno, asio::error::get_system_category()};
}

// Waits on the caller's loop for a connect in progress to succeed or fail.
asio::awaitable<std::error_code> finish_connect(asio::ip::tcp::socket& socket) {
  std::error_code ec;
  co_await socket.async_wait(asio::socket_base::wait_write, redirect_error(use_awaitable, ec));
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    error = errno;
  }
  co_return std::error_code(error, asio::error::get_system_category());
}

}  // namespace

Result<HostPort> split_host_port(std::string_view target) {
  const std::string where = "address " + std::string(target);
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return fail(where + ": no port");
  HostPort hp;
  hp.port = target.substr(colon + 1);
  std::string_view host = target.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail(where + ": missing ]");
    host = host.substr(1, host.size() - 2);
    hp.bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return fail(where + ": an IPv6 host needs brackets");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      hp.port.find_first_of("[]") != std::string::npos) {
    return fail(where + ": misplaced bracket");
  }
  hp.host = host;
  return hp;
}

asio::awaitable<Result<asio::ip::tcp::socket>> dial_tcp(std::string_view target) {
  auto results = co_await resolve<asio::ip::tcp>(target);
  if (!results) co_return std::unexpected(results.error());
  // Each address by hand rather than asio's ranged connect, which reports a socket that
  // could not be opened (no descriptor left) as "Operation aborted" and loses the cause.
  std::error_code ec;
  for (const asio::ip::tcp::endpoint& endpoint : *results) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    ec = co_await open_host_socket(socket, endpoint.protocol(),
                                   [&] { return start_connect(socket, endpoint); });
    // Compared as asio's own code, not as a portable condition, which takes a virtual
    // call: with no descriptor left, UBSan cannot check such a call (it probes memory
    // through a pipe) and reports a bad vptr.
    if (ec == asio::error::in_progress) ec = co_await finish_connect(socket);
    if (ec) continue;
    co_return std::move(socket);
  }
  co_return fail("dial tcp " + std::string(target) + ": " + ec.message());
}

asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_udp(std::string_view target) {
  auto results = co_await resolve<asio::ip::udp>(target);
  if (!results) co_return std::unexpected(results.error());
  const bool want_v6 = target.find('[') != std::string_view::npos;
  for (const asio::ip::udp::endpoint& endpoint : *results) {
    if (endpoint.address().is_v4() != want_v6) co_return endpoint;
  }
  co_return results->front();
}

}  // namespace burrow
