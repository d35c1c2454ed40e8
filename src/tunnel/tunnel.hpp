#pragma once

#include <asio.hpp>
#include <memory>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/wireguard/device_log.hpp"
#include "src/tunnel/device/wireguard_runner.hpp"
#include "src/tunnel/loop/stack_loop.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/sockets/tunnel_net.hpp"
#include "src/tunnel/tcp_loops/tcp_loops.hpp"

namespace burrow::tunnel {

// The tunnel of the process: the user-space stack with its one interface, the WireGuard
// device whose packet device that interface is, and the network thread that runs both.
// All protocol state lives on the network thread; the methods here may be called from
// any other thread and wait for their work there.
class Tunnel {
 public:
  // Makes the stack (one local address, one DNS server, the MTU) and starts the network
  // thread. Fails when the stack cannot be made for these values.
  static Result<std::unique_ptr<Tunnel>> create(const IpAddress& local, const IpAddress& dns,
                                                int mtu);
  ~Tunnel();

  TunnelNet& net() { return net_; }
  asio::io_context& context() { return network_->context(); }
  StackRunner& runner() { return network_->runner(); }

  // The loops TCP connections live on: the network thread's, and each of the TCP loops.
  // Only a loop's own thread may touch its runner and TCP layer.
  std::vector<StackLoop*> tcp_homes();
  // Where a connection of the network thread's TCP may move: none without TCP loops.
  ConnectionMover* connection_mover();

  // Makes the WireGuard device over the stack's interface, writing its diagnostics to
  // `log`, which must outlive the tunnel. It is down, with no key and no peer.
  void create_device(wg::DeviceLog& log);
  // Applies a configuration "set" text to the device.
  Status configure(std::string_view text);
  // Opens the host UDP transport and brings the device up.
  Status up();
  // Resets every TCP connection inside the tunnel, on every loop, and takes no new one:
  // each peer gets a RST, and the relays' reads and writes on the streams fail, so they
  // close their host sockets too. Returns once every loop has done it, with how many
  // connections there were. For the way out.
  size_t reset_connections();
  // Closes the device for good: sockets closed, peer removed, keys wiped.
  void close();

 private:
  Tunnel() = default;

  SystemRandom random_;
  std::unique_ptr<StackLoop> network_;   // the network thread, with the stack
  std::unique_ptr<TcpLoops> tcp_loops_;  // none where there are few cores
  std::unique_ptr<WireGuardRunner> wireguard_;
  TunnelNet net_{*this};
};

}  // namespace burrow::tunnel
