#include "lib/base/log.hpp"
#include "src/proxy/host_target.hpp"
#include "src/proxy/proxy_manager.hpp"
#include "src/proxy/relay.hpp"

namespace burrow {

asio::awaitable<void> ProxyManager::serveTCP(ProxyTarget target) {
  // A Listen text that is not an address listens on every address of the stack.
  auto listener = tnet.listen_tcp(listen_address(target.Listen));
  if (!listener) {
    log_line("Failed to start TCP listener for " + target.Listen + ": " + listener.error().text);
    co_return;
  }
  log_line("TCP proxy listening on " +
           format_addr_port(listener->local_address(), listener->local_port()));
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) {
      log_line("Failed to accept TCP connection: " + conn.error().text);
      continue;
    }
    asio::co_spawn(tnet.executor(), handleTCPConnection(std::move(*conn), target.Targets),
                   asio::detached);
  }
}

asio::awaitable<void> ProxyManager::handleTCPConnection(tunnel::TunnelStream clientConn,
                                                        std::vector<std::string> targets) {
  MemoryReturn::OnExit release(memory);
  // Only the first target is ever dialled.
  const std::string target = targets.empty() ? "" : targets.front();
  // (g++ 12 mishandles a co_await inside a conditional expression, so no ?: here.)
  Result<asio::ip::tcp::socket> socket = fail("no target configured");
  if (!targets.empty()) socket = co_await dial_tcp(target);
  if (!socket) {
    log_line("Failed to connect to target " + target + ": " + socket.error().text);
    clientConn.close();
    co_return;
  }
  HostStream serverConn(std::move(*socket));
  co_await relay(clientConn, serverConn);
  serverConn.close();
  clientConn.close();
}

}  // namespace burrow
