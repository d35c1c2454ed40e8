#pragma once

#include <string_view>

#include "src/tunnel/sockets/tunnel_net.hpp"

namespace burrow {

// Proves the tunnel: one ICMPv4 echo to `server` and its reply within 10 seconds, then
// logs "Ping latency: ...". Every failure logs its reason and stops the program.
void ping(tunnel::TunnelNet& tnet, std::string_view server);

}  // namespace burrow
