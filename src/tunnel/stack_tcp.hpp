#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/netstack/tcp/tcp_connection.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"
#include "src/tunnel/readiness.hpp"
#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

// A TCP connection inside the tunnel for coroutines on the network thread. One read and
// one write may wait at a time. Back-pressure is the stack's own: a reader that does not
// read leaves the receive buffer full, which closes the advertised window; a writer waits
// while the send buffer is full.
class StackTcpStream {
 public:
  StackTcpStream(StackRunner& runner, std::shared_ptr<net::TcpConnection> connection);
  ~StackTcpStream();
  StackTcpStream(const StackTcpStream&) = delete;
  StackTcpStream& operator=(const StackTcpStream&) = delete;

  // Some bytes, or 0 at the end of the stream.
  asio::awaitable<Result<size_t>> read(MutableBytes buffer);
  // All of `bytes`, or the error that stopped it.
  asio::awaitable<Status> write(Bytes bytes);
  void shutdown_write();
  // FIN after what is queued (RST when received bytes were left unread); idempotent.
  void close();
  // RST at once, whatever is queued; waits on the stream end. Idempotent, and a later
  // close() does nothing.
  void abort();

 private:
  StackRunner& runner_;
  std::shared_ptr<net::TcpConnection> connection_;
  Readiness readable_;
  Readiness writable_;
  bool closed_ = false;
};

class StackTcpListener {
 public:
  // Listens on (address, port 0); no address means every address of the stack.
  static Result<std::unique_ptr<StackTcpListener>> open(StackRunner& runner, net::TcpLayer& tcp,
                                                        std::optional<IpAddress> address);
  ~StackTcpListener();

  asio::awaitable<Result<std::shared_ptr<StackTcpStream>>> accept();
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const { return listener_->port(); }

 private:
  StackTcpListener(StackRunner& runner, std::shared_ptr<net::TcpListener> listener);

  StackRunner& runner_;
  std::shared_ptr<net::TcpListener> listener_;
  Readiness acceptable_;
};

}  // namespace burrow::tunnel
