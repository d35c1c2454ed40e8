#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/udp/udp_socket.hpp"
#include "src/tunnel/readiness.hpp"
#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

// A UDP socket inside the tunnel for coroutines on the network thread. One receive may
// wait at a time; any number of sends may be made meanwhile (they never wait).
class StackUdpSocket {
 public:
  // Binds (address, port); port 0 lets the stack choose.
  static Result<std::unique_ptr<StackUdpSocket>> open(StackRunner& runner, const AddrPort& local);

  const AddrPort& local() const { return socket_->local(); }
  // The bound address, absent when the socket has every address of its family.
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const { return socket_->local().port; }
  // Waits for the next datagram and copies it into `buffer` (cut to its size): how many
  // bytes went in, and from whom.
  asio::awaitable<Result<std::pair<size_t, AddrPort>>> receive_from(MutableBytes buffer);
  asio::awaitable<Status> send_to(Bytes data, AddrPort to);

 private:
  StackUdpSocket(StackRunner& runner, std::unique_ptr<net::UdpSocket> socket);

  StackRunner& runner_;
  std::unique_ptr<net::UdpSocket> socket_;
  Readiness readable_;
};

}  // namespace burrow::tunnel
