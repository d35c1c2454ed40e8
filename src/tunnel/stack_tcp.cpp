#include "src/tunnel/stack_tcp.hpp"

#include "lib/netstack/tcp/tcp_layer.hpp"

namespace burrow::tunnel {

using Kind = net::IoResult::Kind;

StackTcpStream::StackTcpStream(StackRunner& runner, std::shared_ptr<net::TcpConnection> connection)
    : runner_(runner),
      connection_(std::move(connection)),
      readable_(runner.context()),
      writable_(runner.context()) {
  connection_->set_on_readable([this] { readable_.notify(); });
  connection_->set_on_writable([this] { writable_.notify(); });
}

StackTcpStream::~StackTcpStream() {
  close();
}

asio::awaitable<Result<size_t>> StackTcpStream::read(MutableBytes buffer) {
  for (;;) {
    if (closed_) co_return fail("use of closed connection");
    auto r = connection_->read(buffer);
    // Reading frees receive buffer space, which may open the window.
    runner_.settle();
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) co_return r->bytes;
    if (r->kind == Kind::end_of_stream) co_return size_t(0);
    co_await readable_.wait();
  }
}

asio::awaitable<Status> StackTcpStream::write(Bytes bytes) {
  while (!bytes.empty()) {
    if (closed_) co_return fail("use of closed connection");
    auto r = connection_->write(bytes);
    runner_.settle();
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == Kind::bytes) {
      bytes = bytes.subspan(r->bytes);
      continue;
    }
    co_await writable_.wait();
  }
  co_return Status{};
}

void StackTcpStream::shutdown_write() {
  if (closed_) return;
  connection_->shutdown_write();
  runner_.settle();
}

void StackTcpStream::close() {
  if (closed_) return;
  closed_ = true;
  connection_->close();
  runner_.settle();
  // Wake any wait still pending so it sees the close.
  readable_.notify();
  writable_.notify();
}

void StackTcpStream::abort() {
  if (closed_) return;
  connection_->abort();
  close();
}

Result<std::unique_ptr<StackTcpListener>> StackTcpListener::open(StackRunner& runner,
                                                                 net::TcpLayer& tcp,
                                                                 std::optional<IpAddress> address) {
  auto listener = tcp.listen(address, 0);
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<StackTcpListener>(new StackTcpListener(runner, std::move(*listener)));
}

StackTcpListener::StackTcpListener(StackRunner& runner, std::shared_ptr<net::TcpListener> listener)
    : runner_(runner), listener_(std::move(listener)), acceptable_(runner.context()) {
  listener_->set_on_acceptable([this] { acceptable_.notify(); });
}

StackTcpListener::~StackTcpListener() {
  listener_->set_on_acceptable(nullptr);
  listener_->close();
  runner_.settle();
}

asio::awaitable<Result<std::shared_ptr<StackTcpStream>>> StackTcpListener::accept() {
  for (;;) {
    auto r = listener_->try_accept();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return std::make_shared<StackTcpStream>(runner_, std::move(*r));
    co_await acceptable_.wait();
  }
}

std::optional<IpAddress> StackTcpListener::local_address() const {
  const auto& a = listener_->address();
  if (!a || a->is_unspecified()) return std::nullopt;
  return a;
}

}  // namespace burrow::tunnel
