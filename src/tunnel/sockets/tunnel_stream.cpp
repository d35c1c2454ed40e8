#include "src/tunnel/sockets/tunnel_stream.hpp"

#include "lib/netstack/tcp/tcp_connection.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"
#include "src/tunnel/sockets/readiness.hpp"
#include "src/tunnel/loop/stack_runner.hpp"

namespace burrow::tunnel {

using Kind = net::IoResult::Kind;

struct TunnelStream::State {
  State(asio::io_context& io, std::shared_ptr<net::TcpConnection> c)
      : connection(std::move(c)), readable(io), writable(io) {
    connection->set_on_readable([this] { readable.notify(); });
    connection->set_on_writable([this] { writable.notify(); });
  }
  ~State() { close(); }
  void close() {
    if (closed) return;
    closed = true;
    connection->close();
    // Wake any wait still pending so it sees the close.
    readable.notify();
    writable.notify();
  }

  std::shared_ptr<net::TcpConnection> connection;
  Readiness readable;
  Readiness writable;
  bool closed = false;
};

asio::awaitable<Result<size_t>> TunnelStream::read(MutableBytes buffer) {
  const std::shared_ptr<State> s = state_;  // the connection stays while we wait
  for (;;) {
    if (s->closed) co_return fail("use of closed connection");
    auto r = s->connection->read(buffer);
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) co_return r->bytes;
    if (r->kind == Kind::end_of_stream) co_return size_t(0);
    co_await s->readable.wait();
  }
}

asio::awaitable<Status> TunnelStream::write(Bytes bytes) {
  const std::shared_ptr<State> s = state_;
  while (!bytes.empty()) {
    if (s->closed) co_return fail("use of closed connection");
    auto r = s->connection->write(bytes);
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) {
      bytes = bytes.subspan(r->bytes);
      continue;
    }
    co_await s->writable.wait();
  }
  co_return Status{};
}

void TunnelStream::shutdown_write() {
  if (!state_->closed) state_->connection->shutdown_write();
}

void TunnelStream::close() {
  state_->close();
}

void TunnelStream::abort() {
  if (state_->closed) return;
  state_->connection->abort();
  state_->close();
}

struct TunnelListener::State {
  State(asio::io_context& io, std::shared_ptr<net::TcpListener> l)
      : listener(std::move(l)), acceptable(io), io(io) {
    listener->set_on_acceptable([this] { acceptable.notify(); });
  }
  ~State() {
    listener->set_on_acceptable(nullptr);
    listener->close();
  }

  std::shared_ptr<net::TcpListener> listener;
  Readiness acceptable;
  asio::io_context& io;
};

Result<TunnelListener> TunnelListener::open(StackRunner& runner, net::TcpLayer& tcp,
                                            std::optional<IpAddress> address, uint16_t port) {
  auto listener = tcp.listen(address, port);
  if (!listener) return std::unexpected(listener.error());
  return TunnelListener(std::make_shared<State>(runner.context(), std::move(*listener)));
}

asio::any_io_executor TunnelListener::executor() const {
  return state_->io.get_executor();
}

asio::awaitable<Result<TunnelStream>> TunnelListener::accept() {
  const std::shared_ptr<State> s = state_;
  for (;;) {
    auto r = s->listener->try_accept();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return TunnelStream(std::make_shared<TunnelStream::State>(s->io, std::move(*r)));
    co_await s->acceptable.wait();
  }
}

void TunnelListener::close() {
  state_->listener->close();
  state_->acceptable.notify();
}

std::optional<IpAddress> TunnelListener::local_address() const {
  const auto& a = state_->listener->address();
  if (!a || a->is_unspecified()) return std::nullopt;
  return a;
}

uint16_t TunnelListener::local_port() const {
  return state_->listener->port();
}

}  // namespace burrow::tunnel
