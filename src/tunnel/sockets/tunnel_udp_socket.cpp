#include "src/tunnel/sockets/tunnel_udp_socket.hpp"

#include "lib/netstack/udp/udp_socket.hpp"
#include "src/tunnel/sockets/readiness.hpp"
#include "src/tunnel/loop/stack_runner.hpp"

namespace burrow::tunnel {

struct TunnelUdpSocket::State {
  State(asio::io_context& io, std::unique_ptr<net::UdpSocket> s)
      : socket(std::move(s)), readable(io) {
    socket->on_readable([this] { readable.notify(); });
  }

  std::unique_ptr<net::UdpSocket> socket;
  Readiness readable;
};

Result<TunnelUdpSocket> TunnelUdpSocket::open(StackRunner& runner, const AddrPort& local) {
  auto socket = runner.stack().udp().bind(local);
  if (!socket) return fail(socket.error().text);
  return TunnelUdpSocket(std::make_shared<State>(runner.context(), std::move(*socket)));
}

asio::awaitable<Result<std::pair<size_t, AddrPort>>> TunnelUdpSocket::receive_from(
    MutableBytes buffer) {
  const std::shared_ptr<State> s = state_;  // the socket stays while we wait
  for (;;) {
    if (auto r = s->socket->receive(buffer)) co_return std::pair{r->size, r->from};
    co_await s->readable.wait();
  }
}

asio::awaitable<Status> TunnelUdpSocket::send_to(Bytes bytes, AddrPort to) {
  co_return state_->socket->send_to(bytes, to);
}

std::optional<IpAddress> TunnelUdpSocket::local_address() const {
  const IpAddress& a = state_->socket->local().addr;
  if (a.is_unspecified()) return std::nullopt;
  return a;
}

uint16_t TunnelUdpSocket::local_port() const {
  return state_->socket->local().port;
}

}  // namespace burrow::tunnel
