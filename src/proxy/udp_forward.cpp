#include <sys/socket.h>

#include <algorithm>

#include "lib/base/log.hpp"
#include "src/proxy/host_socket.hpp"
#include "src/proxy/host_target.hpp"
#include "src/proxy/proxy_manager.hpp"

namespace burrow {

using asio::redirect_error;
using asio::use_awaitable;

namespace {

// The largest UDP payload: the 16-bit length field less the 8-byte header, rounded up.
constexpr size_t kDatagramBuffer = 65535;

// Takes the datagram waiting on a readable socket into a buffer of exactly its size. A
// worker holds no reply buffer while it waits, so thousands of workers waiting on silent
// targets cost little more than their sockets. The refusal that the host reports on a
// connected socket comes out here too, as its error.
// A worker's host socket, and whether its wait for the reply ran out.
struct WaitingSocket {
  explicit WaitingSocket(const asio::any_io_executor& executor) : socket(executor) {}
  asio::ip::udp::socket socket;
  bool timed_out = false;
};

Result<std::vector<uint8_t>> take_datagram(asio::ip::udp::socket& socket) {
  const int fd = socket.native_handle();
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) return fail(std::error_code(errno, std::system_category()).message());
  std::vector<uint8_t> datagram(std::min(size_t(size), kDatagramBuffer));
  const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
  if (got < 0) return fail(std::error_code(errno, std::system_category()).message());
  datagram.resize(size_t(got));
  return datagram;
}

}  // namespace

asio::awaitable<void> ProxyManager::serveUDP(ProxyTarget target) {
  auto address = parse_ip(target.Listen, Zone::refused);
  auto conn = address ? tnet.listen_udp(*address) : std::unexpected(address.error());
  if (!conn) {
    log_error("Failed to start UDP listener for " + target.Listen + ": " + conn.error().text);
    listening.report({"UDP", std::nullopt});
    co_return;
  }
  const std::string local = format_addr_port(conn->local_address(), conn->local_port());
  log_line("UDP proxy listening on " + local);
  listening.report({"UDP", local});
  auto buffer = std::make_unique<uint8_t[]>(kDatagramBuffer);
  int targetIndex = 0;
  for (;;) {
    auto got = co_await conn->receive_from(MutableBytes(buffer.get(), kDatagramBuffer));
    if (!got) {
      log_error("Failed to read UDP packet: " + got.error().text);
      continue;
    }
    auto [n, remoteAddr] = *got;
    if (target.Targets.empty()) {
      log_error("Failed to resolve target address : no target configured");
      continue;
    }
    const std::string t = target.Targets[size_t(targetIndex)];
    auto targetAddr = co_await resolve_udp(t);
    // The turn moves on whether or not the target resolved.
    targetIndex = (targetIndex + 1) % int(target.Targets.size());
    if (!targetAddr) {
      log_error("Failed to resolve target address " + t + ": " + targetAddr.error().text);
      continue;
    }
    std::vector<uint8_t> data(buffer.get(), buffer.get() + n);
    asio::co_spawn(udp_worker_executor(tnet.executor()),
                   handleUDPDatagram(*targetAddr, t, *conn, std::move(data), remoteAddr),
                   asio::detached);
  }
}

// On a UDP worker thread where there are CPUs for one, else on the network thread: each
// datagram costs a socket, a connect, a send, a wait, a receive and a close, system calls
// that would otherwise take most of the network thread's time under a flood of
// datagrams. The tunnel's socket is used on the network thread only; the worker's copy of
// it only keeps it alive, beside the listener's, which outlives it.
asio::awaitable<void> ProxyManager::handleUDPDatagram(asio::ip::udp::endpoint targetAddr,
                                                      std::string target,
                                                      tunnel::TunnelUdpSocket conn,
                                                      std::vector<uint8_t> data, AddrPort remote) {
  MemoryReturn::OnExit release(memory);
  // Shared with the reply deadline below, which holds it weakly.
  auto waiting = std::make_shared<WaitingSocket>(co_await asio::this_coro::executor);
  asio::ip::udp::socket& targetConn = waiting->socket;
  std::error_code ec = co_await open_host_socket(targetConn, targetAddr.protocol());
  if (!ec) targetConn.connect(targetAddr, ec);
  if (ec) {
    log_error("Failed to connect to target " + target + ": " + ec.message());
    co_return;
  }
  co_await targetConn.async_send(asio::buffer(data), redirect_error(use_awaitable, ec));
  if (ec) {
    log_error("Failed to write to target: " + ec.message());
    co_return;
  }
  // The deadline cancels the wait for the reply. A plain timer costs far less than racing
  // two awaitables, which takes two more coroutines and their cancellation state for
  // every waiting worker. Holding the socket weakly, it finds nothing to cancel once the
  // worker has ended.
  asio::steady_timer deadline(targetConn.get_executor(), kUdpReplyWait);
  deadline.async_wait([weak = std::weak_ptr(waiting)](const std::error_code& timer_ec) {
    if (timer_ec) return;
    if (auto w = weak.lock()) {
      w->timed_out = true;
      w->socket.cancel();
    }
  });
  co_await targetConn.async_wait(asio::socket_base::wait_read, redirect_error(use_awaitable, ec));
  // A reply that came as the deadline passed is still relayed.
  if (ec && waiting->timed_out) {
    log_error("Failed to read response from target: i/o timeout");
    co_return;
  }
  auto response = ec ? fail(ec.message()) : take_datagram(targetConn);
  if (!response) {
    log_error("Failed to read response from target: " + response.error().text);
    co_return;
  }
  auto sent =
      co_await asio::co_spawn(tnet.executor(), conn.send_to(*response, remote), use_awaitable);
  if (!sent) log_error("Failed to write response to client: " + sent.error().text);
}

}  // namespace burrow
