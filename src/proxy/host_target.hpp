#pragma once

#include <asio.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace burrow {

// A "host:port" target split as the host's tools split it: "[v6]:port" in brackets.
struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};
Result<HostPort> split_host_port(std::string_view target);

// Connects to a TCP target on the host network, trying each resolved address in turn,
// with no-delay on and keep-alive probes after 15 s idle, every 15 s, 9 at most. The
// socket is opened and its connect started on the socket thread (open_host_socket); the
// caller's loop waits for the connect to finish, and the socket is that loop's.
asio::awaitable<Result<asio::ip::tcp::socket>> dial_tcp(std::string_view target);

// Resolves a UDP target: the first IPv4 address, or the first non-IPv4 one when the text
// has "[", or else the first address found.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_udp(std::string_view target);

}  // namespace burrow
