#include "src/tunnel/tunnel_net.hpp"

#include "src/tunnel/stack_echo_socket.hpp"
#include "src/tunnel/stack_tcp.hpp"
#include "src/tunnel/stack_udp_socket.hpp"
#include "src/tunnel/tunnel.hpp"

namespace burrow::tunnel {

asio::awaitable<Result<size_t>> TunnelStream::read(MutableBytes buffer) {
  return stream_->read(buffer);
}
asio::awaitable<Status> TunnelStream::write(Bytes bytes) {
  return stream_->write(bytes);
}
void TunnelStream::shutdown_write() {
  stream_->shutdown_write();
}
void TunnelStream::abort() {
  stream_->abort();
}
void TunnelStream::close() {
  stream_->close();
}

asio::awaitable<Result<TunnelStream>> TunnelListener::accept() {
  auto stream = co_await listener_->accept();
  if (!stream) co_return std::unexpected(stream.error());
  co_return TunnelStream(std::move(*stream));
}
std::optional<IpAddress> TunnelListener::local_address() const {
  return listener_->local_address();
}
uint16_t TunnelListener::local_port() const {
  return listener_->local_port();
}

asio::awaitable<Result<std::pair<size_t, AddrPort>>> TunnelUdpSocket::receive_from(
    MutableBytes buffer) {
  return socket_->receive_from(buffer);
}
asio::awaitable<Status> TunnelUdpSocket::send_to(Bytes bytes, AddrPort to) {
  return socket_->send_to(bytes, to);
}
std::optional<IpAddress> TunnelUdpSocket::local_address() const {
  return socket_->local_address();
}
uint16_t TunnelUdpSocket::local_port() const {
  return socket_->local_port();
}

asio::any_io_executor TunnelNet::executor() const {
  return tunnel_.context().get_executor();
}

Result<TunnelListener> TunnelNet::listen_tcp(std::optional<IpAddress> address) {
  auto listener = StackTcpListener::open(tunnel_.runner(), tunnel_.tcp(), address);
  if (!listener) return std::unexpected(listener.error());
  return TunnelListener(std::move(*listener));
}

Result<TunnelUdpSocket> TunnelNet::listen_udp(std::optional<IpAddress> address) {
  // No address: every IPv4 address, as a bind to the IPv4 unspecified address gives.
  auto socket = StackUdpSocket::open(tunnel_.runner(), {address.value_or(IpAddress::v4_any()), 0});
  if (!socket) return std::unexpected(socket.error());
  return TunnelUdpSocket(std::move(*socket));
}

Result<std::unique_ptr<EchoConn>> TunnelNet::dial_ping(std::string_view address) {
  auto socket = StackEchoSocket::open_blocking(tunnel_.runner(), std::string(address));
  if (!socket) return std::unexpected(socket.error());
  return std::unique_ptr<EchoConn>(std::move(*socket));
}

}  // namespace burrow::tunnel
