#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "src/proxy/host_socket.hpp"
#include "src/proxy/listen_report.hpp"
#include "src/proxy/memory_return.hpp"
#include "src/tunnel/sockets/tunnel_net.hpp"

namespace burrow {

// One forwarding rule: which protocol to accept, at which tunnel address to listen, and
// the host:port targets on the host network, each exactly as the user wrote it.
struct ProxyTarget {
  std::string Protocol;
  std::string Listen;
  std::vector<std::string> Targets;
};

// How long a UDP worker waits for its target's one reply before it gives its socket back.
inline constexpr std::chrono::seconds kUdpReplyWait{30};

// Holds the rules and starts one serving task per rule on the network thread.
class ProxyManager {
 public:
  explicit ProxyManager(tunnel::TunnelNet& tnet) : tnet(tnet), memory(tnet.executor()) {
    start_host_socket_threads();
  }

  void AddTarget(std::string protocol, std::string listen, std::vector<std::string> targets);
  // Starts a task for each rule in order and returns at once; stops at the first rule
  // whose protocol is neither "tcp" nor "udp" (in any case).
  Status Start();
  // Blocks until every rule that Start started has opened its listener or failed to:
  // what each made of it, TCP before UDP.
  std::vector<Listening> WaitForListeners() { return listening.wait(); }

 private:
  asio::awaitable<void> serveTCP(ProxyTarget target);
  asio::awaitable<void> acceptTCP(tunnel::TunnelListener listener,
                                  std::vector<std::string> targets);
  struct Relayed;
  asio::awaitable<void> handleTCPConnection(tunnel::TunnelStream clientConn,
                                            std::vector<std::string> targets);
  // The rest of a relay whose connection has moved to the thread of `here`.
  asio::awaitable<void> relayElsewhere(tunnel::TunnelStream clientConn,
                                       std::shared_ptr<Relayed> relayed,
                                       asio::any_io_executor here);
  asio::awaitable<void> serveUDP(ProxyTarget target);
  asio::awaitable<void> handleUDPDatagram(asio::ip::udp::endpoint targetAddr, std::string target,
                                          tunnel::TunnelUdpSocket conn, std::vector<uint8_t> data,
                                          AddrPort remote);

  std::vector<ProxyTarget> targets;
  tunnel::TunnelNet& tnet;
  // Every handler and worker tells it when it ends, so that the memory of a burst goes
  // back to the system once the burst is over.
  MemoryReturn memory;
  ListenReport listening;
};

inline ProxyManager NewProxyManager(tunnel::TunnelNet& tnet) {
  return ProxyManager(tnet);
}

// A Listen text as an address to listen on: an IP address without a zone, or nothing.
std::optional<IpAddress> listen_address(std::string_view listen);

}  // namespace burrow
