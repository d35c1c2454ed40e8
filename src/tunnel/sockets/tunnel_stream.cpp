#include "src/tunnel/sockets/tunnel_stream.hpp"

#include "lib/netstack/tcp/tcp_connection.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"
#include "src/tunnel/loop/stack_loop.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/sockets/connection_mover.hpp"
#include "src/tunnel/sockets/readiness.hpp"

namespace burrow::tunnel {

using Kind = net::IoResult::Kind;

struct TunnelStream::State {
  State(asio::io_context& io, std::shared_ptr<net::TcpConnection> c,
        ConnectionMover* mover = nullptr)
      : connection(std::move(c)),
        tuple(connection->tuple()),
        readable(io),
        writable(io),
        mover(mover) {
    watch();
  }
  ~State() { close(); }
  void watch() {
    connection->set_on_readable([this] { readable.notify(); });
    connection->set_on_writable([this] { writable.notify(); });
  }
  void close() {
    if (closed) return;
    closed = true;
    if (connection) connection->close();
    wake();
  }
  // Wakes any wait still pending, so that it sees a close or a pause.
  void wake() {
    readable.notify();
    writable.notify();
  }

  std::shared_ptr<net::TcpConnection> connection;  // none once moved
  const net::FourTuple tuple;
  Readiness readable;
  Readiness writable;
  bool closed = false;
  bool paused = false;
  ConnectionMover* mover;  // none where the stream cannot move
  // Once set, the stream is offered to the mover, which calls it while this lives.
  std::function<void()> move_wanted;
};

asio::awaitable<Result<StreamStep>> TunnelStream::read(MutableBytes buffer) {
  const std::shared_ptr<State> s = state_;  // the connection stays while we wait
  for (;;) {
    if (s->closed) co_return fail("use of closed connection");
    if (s->paused) co_return StreamStep{.paused = true};
    auto r = s->connection->read(buffer);
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) co_return StreamStep{.bytes = r->bytes};
    if (r->kind == Kind::end_of_stream) co_return StreamStep{};
    co_await s->readable.wait();
  }
}

asio::awaitable<Result<StreamStep>> TunnelStream::write(Bytes bytes) {
  const std::shared_ptr<State> s = state_;
  StreamStep done;
  while (done.bytes < bytes.size()) {
    if (s->closed) co_return fail("use of closed connection");
    if (s->paused) co_return StreamStep{.bytes = done.bytes, .paused = true};
    auto r = s->connection->write(bytes.subspan(done.bytes));
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) {
      done.bytes += r->bytes;
      continue;
    }
    co_await s->writable.wait();
  }
  co_return done;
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

AddrPort TunnelStream::local() const {
  return state_->tuple.local();
}

AddrPort TunnelStream::remote() const {
  return state_->tuple.remote();
}

void TunnelStream::pause() {
  state_->paused = true;
  state_->wake();
}

void TunnelStream::resume() {
  state_->paused = false;
}

void TunnelStream::on_move_wanted(std::function<void()> wanted) {
  State& s = *state_;
  if (!s.mover || s.closed) return;
  const bool offered = bool(s.move_wanted);
  s.move_wanted = std::move(wanted);
  if (offered) return;
  s.mover->offer(s.tuple, [weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock(); s && !s->closed) s->move_wanted();
  });
}

bool TunnelStream::move(std::function<void(asio::any_io_executor, TunnelStream)> then) {
  State& s = *state_;
  if (!s.mover || s.closed) return false;
  // The connection calls nothing of this thread's once it has gone.
  s.connection->set_on_readable(nullptr);
  s.connection->set_on_writable(nullptr);
  const bool moved = s.mover->move(
      s.tuple, [then = std::move(then)](StackLoop& loop, std::shared_ptr<net::TcpConnection> c) {
        then(loop.context().get_executor(),
             TunnelStream(std::make_shared<State>(loop.context(), std::move(c))));
      });
  if (!moved) {
    s.watch();
    return false;
  }
  s.connection.reset();
  s.closed = true;
  s.wake();
  return true;
}

struct TunnelListener::State {
  State(asio::io_context& io, std::shared_ptr<net::TcpListener> l, ConnectionMover* mover)
      : listener(std::move(l)), acceptable(io), io(io), mover(mover) {
    listener->set_on_acceptable([this] { acceptable.notify(); });
  }
  ~State() {
    listener->set_on_acceptable(nullptr);
    listener->close();
  }

  std::shared_ptr<net::TcpListener> listener;
  Readiness acceptable;
  asio::io_context& io;
  ConnectionMover* mover;
};

Result<TunnelListener> TunnelListener::open(StackRunner& runner, net::TcpLayer& tcp,
                                            std::optional<IpAddress> address, uint16_t port,
                                            ConnectionMover* mover) {
  auto listener = tcp.listen(address, port);
  if (!listener) return std::unexpected(listener.error());
  return TunnelListener(std::make_shared<State>(runner.context(), std::move(*listener), mover));
}

asio::any_io_executor TunnelListener::executor() const {
  return state_->io.get_executor();
}

asio::awaitable<Result<TunnelStream>> TunnelListener::accept() {
  const std::shared_ptr<State> s = state_;
  for (;;) {
    auto r = s->listener->try_accept();
    if (!r) co_return std::unexpected(r.error());
    if (*r) {
      co_return TunnelStream(std::make_shared<TunnelStream::State>(s->io, std::move(*r), s->mover));
    }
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
