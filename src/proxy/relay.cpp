#include "src/proxy/relay.hpp"

namespace burrow {

using asio::redirect_error;
using asio::use_awaitable;

asio::awaitable<Result<size_t>> HostStream::read(MutableBytes buffer) {
  std::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                              redirect_error(use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(ec.message());
  co_return n;
}

asio::awaitable<Status> HostStream::write(Bytes bytes) {
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             redirect_error(use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return Status{};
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
