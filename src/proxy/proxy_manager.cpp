#include "src/proxy/proxy_manager.hpp"

#include <algorithm>

namespace burrow {

void ProxyManager::AddTarget(std::string protocol, std::string listen,
                             std::vector<std::string> list) {
  targets.push_back({std::move(protocol), std::move(listen), std::move(list)});
}

Status ProxyManager::Start() {
  size_t started = 0;
  for (const ProxyTarget& rule : targets) {
    std::string protocol = rule.Protocol;
    std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (protocol == "tcp") {
      asio::co_spawn(tnet.executor(), serveTCP(rule), asio::detached);
    } else if (protocol == "udp") {
      asio::co_spawn(tnet.executor(), serveUDP(rule), asio::detached);
    } else {
      listening.expect(started);
      return fail("unsupported protocol: " + rule.Protocol);
    }
    ++started;
  }
  listening.expect(started);
  return {};
}

std::optional<IpAddress> listen_address(std::string_view listen) {
  auto addr = parse_ip(listen, Zone::refused);
  if (!addr) return std::nullopt;
  return *addr;
}

}  // namespace burrow
