#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "src/tunnel/sockets/echo_conn.hpp"
#include "src/tunnel/sockets/tunnel_stream.hpp"
#include "src/tunnel/sockets/tunnel_udp_socket.hpp"

namespace burrow::tunnel {

class Tunnel;

// sockets/: the stack's sockets as the relays and the probe use them: awaitable TCP
// listeners and streams, UDP sockets and the echo socket, over whichever loop their
// connection lives on.
//
// The handle onto the stack inside the tunnel through which the program opens sockets.
// listen_tcp and listen_udp run on the network thread (from the relays' coroutines);
// dial_ping may be called from any other thread.
//
// TCP connections may live on loops of their own beside the network thread, each loop
// with its connections: listen_tcp gives one listener per loop, all on the same address
// and port, each to be served from its own executor().
class TunnelNet {
 public:
  explicit TunnelNet(Tunnel& tunnel) : tunnel_(tunnel) {}

  // The executor of the network thread, on which UDP is served. TCP's relays run on the
  // executors of their listeners.
  asio::any_io_executor executor() const;
  // Listens on (address, port 0); no address means every address of the stack.
  Result<std::vector<TunnelListener>> listen_tcp(std::optional<IpAddress> address);
  Result<TunnelUdpSocket> listen_udp(std::optional<IpAddress> address);
  // An ICMPv4 echo socket connected to `address`, for blocking use off the network thread.
  Result<std::unique_ptr<EchoConn>> dial_ping(std::string_view address);

 private:
  Tunnel& tunnel_;
};

}  // namespace burrow::tunnel
