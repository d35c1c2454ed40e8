#include "lib/base/log.hpp"
#include "src/proxy/host_target.hpp"
#include "src/proxy/proxy_manager.hpp"
#include "src/proxy/relay.hpp"

namespace burrow {

asio::awaitable<void> ProxyManager::serveTCP(ProxyTarget target) {
  // A Listen text that is not an address listens on every address of the stack.
  auto listeners = tnet.listen_tcp(listen_address(target.Listen));
  if (!listeners) {
    log_error("Failed to start TCP listener for " + target.Listen + ": " + listeners.error().text);
    listening.report({"TCP", std::nullopt});
    co_return;
  }
  const tunnel::TunnelListener& first = listeners->front();
  const std::string address = format_addr_port(first.local_address(), first.local_port());
  log_line("TCP proxy listening on " + address);
  listening.report({"TCP", address});
  // Each loop of the stack accepts and relays its own connections.
  for (tunnel::TunnelListener& listener : *listeners) {
    const auto executor = listener.executor();
    asio::co_spawn(executor, acceptTCP(std::move(listener), target.Targets), asio::detached);
  }
}

asio::awaitable<void> ProxyManager::acceptTCP(tunnel::TunnelListener listener,
                                              std::vector<std::string> targets) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) {
      log_error("Failed to accept TCP connection: " + conn.error().text);
      continue;
    }
    asio::co_spawn(executor, handleTCPConnection(std::move(*conn), targets), asio::detached);
  }
}

// What a relayed connection holds beside its stream from the tunnel, shared with the
// thread it may move to.
struct ProxyManager::Relayed {
  Relayed(MemoryReturn& memory, asio::ip::tcp::socket socket)
      : release(memory), server(std::move(socket)) {}
  MemoryReturn::OnExit release;
  HostStream server;
  RelayState state;
};

asio::awaitable<void> ProxyManager::handleTCPConnection(tunnel::TunnelStream clientConn,
                                                        std::vector<std::string> targets) {
  // Only the first target is ever dialled.
  const std::string target = targets.empty() ? "" : targets.front();
  // (g++ 12 mishandles a co_await inside a conditional expression, so no ?: here.)
  Result<asio::ip::tcp::socket> socket = fail("no target configured");
  if (!targets.empty()) socket = co_await dial_tcp(target);
  if (!socket) {
    MemoryReturn::OnExit release(memory);
    log_error("Failed to connect to target " + target + ": " + socket.error().text);
    clientConn.close();
    co_return;
  }
  auto relayed = std::make_shared<Relayed>(memory, std::move(*socket));
  // A connection that comes to carry most of a busy network thread's bytes moves to a
  // thread of its own: both ends stop, every byte accounted for, and the relay goes on
  // there. Where it cannot move (it has just ended), it goes on here.
  clientConn.on_move_wanted([&clientConn, &server = relayed->server] {
    clientConn.pause();
    server.pause();
  });
  for (;;) {
    co_await relay(clientConn, relayed->server, relayed->state);
    if (!relayed->state.paused()) break;
    const bool moved =
        clientConn.move([this, relayed](asio::any_io_executor there, tunnel::TunnelStream moved) {
          asio::co_spawn(there, relayElsewhere(std::move(moved), relayed, there), asio::detached);
        });
    if (moved) co_return;
    clientConn.resume();
    relayed->server.resume();
  }
  relayed->server.close();
  clientConn.close();
}

asio::awaitable<void> ProxyManager::relayElsewhere(tunnel::TunnelStream clientConn,
                                                   std::shared_ptr<Relayed> relayed,
                                                   asio::any_io_executor here) {
  HostStream serverConn = std::move(relayed->server).moved_to(here);
  co_await relay(clientConn, serverConn, relayed->state);
  serverConn.close();
  clientConn.close();
}

}  // namespace burrow
