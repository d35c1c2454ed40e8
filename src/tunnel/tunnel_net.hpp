#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "src/tunnel/echo_conn.hpp"

namespace burrow::tunnel {

class Tunnel;
class StackTcpStream;
class StackTcpListener;
class StackUdpSocket;

// A TCP connection that arrived inside the tunnel: a handle that copies share. One reader
// and one writer may use it at once; its operations run on the network thread.
class TunnelStream {
 public:
  explicit TunnelStream(std::shared_ptr<StackTcpStream> stream) : stream_(std::move(stream)) {}

  // Some bytes, or 0 at the end of the stream.
  asio::awaitable<Result<size_t>> read(MutableBytes buffer);
  // All of `bytes`, waiting while the send buffer is full.
  asio::awaitable<Status> write(Bytes bytes);
  void shutdown_write();
  // Resets the connection; waits on it end at once.
  void abort();
  void close();

 private:
  std::shared_ptr<StackTcpStream> stream_;
};

class TunnelListener {
 public:
  explicit TunnelListener(std::shared_ptr<StackTcpListener> listener)
      : listener_(std::move(listener)) {}

  asio::awaitable<Result<TunnelStream>> accept();
  // The address it listens on (absent: every address) and the port the stack chose.
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const;

 private:
  std::shared_ptr<StackTcpListener> listener_;
};

// A UDP socket inside the tunnel, a handle that copies share: one receiver and any number
// of senders at once, on the network thread.
class TunnelUdpSocket {
 public:
  explicit TunnelUdpSocket(std::shared_ptr<StackUdpSocket> socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<std::pair<size_t, AddrPort>>> receive_from(MutableBytes buffer);
  asio::awaitable<Status> send_to(Bytes bytes, AddrPort to);
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const;

 private:
  std::shared_ptr<StackUdpSocket> socket_;
};

// The handle onto the stack inside the tunnel through which the program opens sockets.
// listen_tcp and listen_udp run on the network thread (from the relays' coroutines);
// dial_ping may be called from any other thread.
class TunnelNet {
 public:
  explicit TunnelNet(Tunnel& tunnel) : tunnel_(tunnel) {}

  // The executor of the network thread, on which the relays run.
  asio::any_io_executor executor() const;
  // Listens on (address, port 0); no address means every address of the stack.
  Result<TunnelListener> listen_tcp(std::optional<IpAddress> address);
  Result<TunnelUdpSocket> listen_udp(std::optional<IpAddress> address);
  // An ICMPv4 echo socket connected to `address`, for blocking use off the network thread.
  Result<std::unique_ptr<EchoConn>> dial_ping(std::string_view address);

 private:
  Tunnel& tunnel_;
};

}  // namespace burrow::tunnel
