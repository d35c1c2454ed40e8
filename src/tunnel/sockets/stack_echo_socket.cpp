#include "src/tunnel/sockets/stack_echo_socket.hpp"

#include "src/tunnel/loop/run_on_loop.hpp"

namespace burrow::tunnel {

Result<std::unique_ptr<StackEchoSocket>> StackEchoSocket::open(StackRunner& runner,
                                                               std::string_view remote) {
  auto socket = runner.stack().echo().open(remote);
  if (!socket) return fail(socket.error().text);
  return std::unique_ptr<StackEchoSocket>(new StackEchoSocket(runner, std::move(*socket)));
}

Result<std::unique_ptr<StackEchoSocket>> StackEchoSocket::open_blocking(StackRunner& runner,
                                                                        std::string remote) {
  return run_on_loop(runner.context(), [&] { return open(runner, remote); });
}

StackEchoSocket::StackEchoSocket(StackRunner& runner, std::unique_ptr<net::EchoSocket> socket)
    : runner_(runner), socket_(std::move(socket)), readable_(runner.context()) {
  socket_->on_readable([this] { readable_.notify(); });
}

StackEchoSocket::~StackEchoSocket() {
  // The stack's tables belong to the network thread; once it has stopped, nobody else can
  // touch them either.
  if (runner_.context().stopped()) return;
  run_on_loop(runner_.context(), [this] {
    socket_.reset();
    readable_.notify();
    return 0;
  });
}

asio::awaitable<Result<size_t>> StackEchoSocket::async_write(Bytes message) {
  co_return socket_->write(message);
}

asio::awaitable<Result<size_t>> StackEchoSocket::async_read(MutableBytes buffer) {
  for (;;) {
    auto r = socket_->read(buffer, runner_.now_for_call());
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
    co_await readable_.wait();
  }
}

void StackEchoSocket::set_read_deadline(WallTime deadline) {
  run_on_loop(runner_.context(), [&] {
    const auto left = deadline - std::chrono::system_clock::now();
    socket_->set_read_deadline(runner_.now_for_call() + std::chrono::duration_cast<Duration>(left));
    return 0;
  });
}

Result<size_t> StackEchoSocket::write(Bytes message) {
  return run_on_loop(runner_.context(), [&] { return socket_->write(message); });
}

Result<size_t> StackEchoSocket::read(MutableBytes buffer) {
  if (runner_.context().get_executor().running_in_this_thread()) {
    return fail("ping read: a blocking read on the network thread would stop it");
  }
  return wait_for(runner_.context(), async_read(buffer));
}

}  // namespace burrow::tunnel
