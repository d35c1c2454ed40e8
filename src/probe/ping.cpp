#include "src/probe/ping.hpp"

#include "lib/base/log.hpp"
#include "lib/base/random.hpp"
#include "src/probe/duration_text.hpp"
#include "src/probe/echo_exchange.hpp"

namespace burrow {

void ping(tunnel::TunnelNet& tnet, std::string_view server) {
  auto conn = tnet.dial_ping(server);
  if (!conn) log_fatal(conn.error().text);
  const auto sequence = uint16_t(process_random().below(65536));
  auto latency = echo_exchange(**conn, sequence);
  if (!latency) log_fatal(latency.error().text);
  log_line("Ping latency: " + duration_text(*latency));
}

}  // namespace burrow
