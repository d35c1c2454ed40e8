#include "src/tunnel/tunnel_net.hpp"

#include "src/tunnel/stack_echo_socket.hpp"
#include "src/tunnel/tunnel.hpp"

namespace burrow::tunnel {

asio::any_io_executor TunnelNet::executor() const {
  return tunnel_.context().get_executor();
}

Result<TunnelListener> TunnelNet::listen_tcp(std::optional<IpAddress> address) {
  return TunnelListener::open(tunnel_.runner(), tunnel_.tcp(), address);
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
