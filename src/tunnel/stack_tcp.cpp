#include "src/tunnel/stack_tcp.hpp"

namespace burrow::tunnel {
namespace {

// Parks a coroutine until `timer` is cancelled by a readiness callback.
asio::awaitable<void> wait_for(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

StackTcpStream::StackTcpStream(StackRunner& runner, std::shared_ptr<net::TcpConnection> connection)
    : runner_(runner),
      connection_(std::move(connection)),
      readable_(runner.context()),
      writable_(runner.context()) {
  connection_->set_on_readable([this] { readable_.cancel(); });
  connection_->set_on_writable([this] { writable_.cancel(); });
}

StackTcpStream::~StackTcpStream() { close(); }

asio::awaitable<Result<size_t>> StackTcpStream::read(MutableBytes buffer) {
  for (;;) {
    auto r = connection_->read(buffer);
    runner_.settle();  // a read may open the window: the update goes out now
    if (!r) co_return std::unexpected(r.error());
    switch (r->kind) {
      case net::IoResult::Kind::bytes: co_return r->bytes;
      case net::IoResult::Kind::end_of_stream: co_return size_t(0);
      case net::IoResult::Kind::would_block: break;
    }
    co_await wait_for(readable_);
  }
}

asio::awaitable<Status> StackTcpStream::write(Bytes bytes) {
  while (!bytes.empty()) {
    auto r = connection_->write(bytes);
    runner_.settle();
    if (!r) co_return std::unexpected(r.error());
    if (r->kind == net::IoResult::Kind::bytes) {
      bytes = bytes.subspan(r->bytes);
      continue;
    }
    co_await wait_for(writable_);
  }
  co_return Status{};
}

void StackTcpStream::shutdown_write() {
  connection_->shutdown_write();
  runner_.settle();
}

void StackTcpStream::close() {
  if (closed_) return;
  closed_ = true;
  connection_->close();  // also drops the callbacks that point here
  readable_.cancel();
  writable_.cancel();
  runner_.settle();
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
  listener_->set_on_acceptable([this] { acceptable_.cancel(); });
}

StackTcpListener::~StackTcpListener() {
  listener_->close();
  runner_.settle();
}

asio::awaitable<Result<std::unique_ptr<StackTcpStream>>> StackTcpListener::accept() {
  for (;;) {
    auto c = listener_->try_accept();
    if (!c) co_return std::unexpected(c.error());
    if (*c) co_return std::make_unique<StackTcpStream>(runner_, std::move(*c));
    co_await wait_for(acceptable_);
  }
}

}  // namespace burrow::tunnel
