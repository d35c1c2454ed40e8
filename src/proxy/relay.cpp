#include "src/proxy/relay.hpp"

namespace burrow {

using asio::redirect_error;
using asio::use_awaitable;

// A pause cancels what is pending: an operation the reactor had not finished then ends with
// operation_aborted, having moved nothing (a read) or what it reports (a write); one that
// had finished keeps its result.
asio::awaitable<Result<StreamStep>> HostStream::read(MutableBytes buffer) {
  if (paused_) co_return StreamStep{.paused = true};
  std::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                              redirect_error(use_awaitable, ec));
  if (ec == asio::error::operation_aborted && paused_) co_return StreamStep{.paused = true};
  if (ec == asio::error::eof) co_return StreamStep{};
  if (ec) co_return fail(ec.message());
  co_return StreamStep{.bytes = n};
}

asio::awaitable<Result<StreamStep>> HostStream::write(Bytes bytes) {
  if (paused_) co_return StreamStep{.paused = true};
  std::error_code ec;
  size_t n = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                        redirect_error(use_awaitable, ec));
  if (ec == asio::error::operation_aborted && paused_)
    co_return StreamStep{.bytes = n, .paused = true};
  if (ec) co_return fail(ec.message());
  co_return StreamStep{.bytes = n};
}

void HostStream::pause() {
  paused_ = true;
  std::error_code ec;
  socket_.cancel(ec);
}

HostStream HostStream::moved_to(asio::any_io_executor executor) && {
  std::error_code ec;
  const asio::ip::tcp protocol = socket_.local_endpoint(ec).protocol();
  const int fd = socket_.release(ec);
  if (ec) return HostStream(asio::ip::tcp::socket(executor));  // closed: fails at first use
  return HostStream(asio::ip::tcp::socket(executor, protocol, fd));
}

void HostStream::shutdown_write() {
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
}

void HostStream::abort() {
  std::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

void HostStream::close() {
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace burrow
