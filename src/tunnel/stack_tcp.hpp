#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

// A TCP connection of the stack for coroutines on the network thread. One read and one
// write may wait at the same time. Back-pressure runs both ways through the connection's
// buffers: a write waits while the send buffer is full (the peer is slow), and bytes
// nobody reads close the advertised window (the reader is slow).
class StackTcpStream {
 public:
  StackTcpStream(StackRunner& runner, std::shared_ptr<net::TcpConnection> connection);
  ~StackTcpStream();
  StackTcpStream(const StackTcpStream&) = delete;
  StackTcpStream& operator=(const StackTcpStream&) = delete;

  // Waits for bytes: how many were copied into `buffer`, 0 at the end of the stream.
  asio::awaitable<Result<size_t>> read(MutableBytes buffer);
  // Queues all of `bytes`, waiting while the send buffer is full.
  asio::awaitable<Status> write(Bytes bytes);
  // FIN after the queued bytes; reading goes on.
  void shutdown_write();
  // Ends the connection (FIN, or RST when received bytes were left unread).
  void close();

  AddrPort local() const { return connection_->local(); }
  AddrPort remote() const { return connection_->remote(); }

 private:
  StackRunner& runner_;
  std::shared_ptr<net::TcpConnection> connection_;
  asio::steady_timer readable_;  // waits that the connection's readiness cuts short
  asio::steady_timer writable_;
  bool closed_ = false;
};

class StackTcpListener {
 public:
  // Listens on (address, port 0): no address means every address of the stack.
  static Result<std::unique_ptr<StackTcpListener>> open(StackRunner& runner, net::TcpLayer& tcp,
                                                        std::optional<IpAddress> address);
  ~StackTcpListener();
  StackTcpListener(const StackTcpListener&) = delete;
  StackTcpListener& operator=(const StackTcpListener&) = delete;

  // Waits for the next connection whose handshake has completed.
  asio::awaitable<Result<std::unique_ptr<StackTcpStream>>> accept();
  std::optional<IpAddress> local_address() const { return listener_->address(); }
  uint16_t local_port() const { return listener_->port(); }

 private:
  StackTcpListener(StackRunner& runner, std::shared_ptr<net::TcpListener> listener);

  StackRunner& runner_;
  std::shared_ptr<net::TcpListener> listener_;
  asio::steady_timer acceptable_;
};

}  // namespace burrow::tunnel
