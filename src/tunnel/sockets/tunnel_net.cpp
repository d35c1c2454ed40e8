#include "src/tunnel/sockets/tunnel_net.hpp"

#include <utility>

#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/sockets/stack_echo_socket.hpp"
#include "src/tunnel/tunnel.hpp"

namespace burrow::tunnel {

asio::any_io_executor TunnelNet::executor() const {
  return tunnel_.context().get_executor();
}

Result<std::vector<TunnelListener>> TunnelNet::listen_tcp(std::optional<IpAddress> address) {
  std::vector<TunnelListener> listeners;
  uint16_t port = 0;  // the first picks it, the others take the same
  // The first home is the network thread: its connections may move to a loop; a loop's stay.
  ConnectionMover* mover = tunnel_.connection_mover();
  for (StackLoop* home : tunnel_.tcp_homes()) {
    auto listener = run_on_loop(home->context(), [&] {
      return TunnelListener::open(home->runner(), home->tcp(), address, port,
                                  std::exchange(mover, nullptr));
    });
    if (!listener) {
      // Each goes on its own loop, which alone may touch its layer.
      for (TunnelListener& l : listeners) asio::post(l.executor(), [l = std::move(l)] {});
      return std::unexpected(listener.error());
    }
    port = listener->local_port();
    listeners.push_back(std::move(*listener));
  }
  return listeners;
}

Result<TunnelUdpSocket> TunnelNet::listen_udp(std::optional<IpAddress> address) {
  // No address: every IPv4 address, as a bind to the IPv4 unspecified address gives.
  return TunnelUdpSocket::open(tunnel_.runner(), {address.value_or(IpAddress::v4_any()), 0});
}

Result<std::unique_ptr<EchoConn>> TunnelNet::dial_ping(std::string_view address) {
  auto socket = StackEchoSocket::open_blocking(tunnel_.runner(), std::string(address));
  if (!socket) return std::unexpected(socket.error());
  return std::unique_ptr<EchoConn>(std::move(*socket));
}

}  // namespace burrow::tunnel
