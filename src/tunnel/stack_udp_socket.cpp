#include "src/tunnel/stack_udp_socket.hpp"

namespace burrow::tunnel {

Result<std::unique_ptr<StackUdpSocket>> StackUdpSocket::open(StackRunner& runner,
                                                             const AddrPort& local) {
  auto socket = runner.stack().udp().bind(local);
  if (!socket) return fail(socket.error().text);
  return std::unique_ptr<StackUdpSocket>(new StackUdpSocket(runner, std::move(*socket)));
}

StackUdpSocket::StackUdpSocket(StackRunner& runner, std::unique_ptr<net::UdpSocket> socket)
    : runner_(runner), socket_(std::move(socket)), readable_(runner.context()) {
  socket_->on_readable([this] { readable_.notify(); });
}

std::optional<IpAddress> StackUdpSocket::local_address() const {
  const IpAddress& a = socket_->local().addr;
  if (a.is_unspecified()) return std::nullopt;
  return a;
}

asio::awaitable<Result<std::pair<size_t, AddrPort>>> StackUdpSocket::receive_from(
    MutableBytes buffer) {
  for (;;) {
    if (auto r = socket_->receive(buffer)) co_return std::pair{r->size, r->from};
    co_await readable_.wait();
  }
}

asio::awaitable<Status> StackUdpSocket::send_to(Bytes data, AddrPort to) {
  Status s = socket_->send_to(data, to);
  runner_.settle();
  co_return s;
}

}  // namespace burrow::tunnel
