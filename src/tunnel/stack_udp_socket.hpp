#pragma once

#include <asio.hpp>
#include <memory>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/udp/udp_socket.hpp"
#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

// One received datagram: how many bytes went into the buffer, and from whom.
struct Received {
  size_t size = 0;
  AddrPort from;
};

// A UDP socket inside the tunnel for coroutines on the network thread. One receive may
// wait at a time; any number of sends may be made meanwhile (they never wait).
class StackUdpSocket {
 public:
  // Binds (address, port); port 0 lets the stack choose.
  static Result<std::unique_ptr<StackUdpSocket>> open(StackRunner& runner, const AddrPort& local);

  const AddrPort& local() const { return socket_->local(); }
  // Waits for the next datagram and copies it into `buffer` (cut to its size).
  asio::awaitable<Result<Received>> receive_from(MutableBytes buffer);
  asio::awaitable<Status> send_to(Bytes data, AddrPort to);

 private:
  StackUdpSocket(StackRunner& runner, std::unique_ptr<net::UdpSocket> socket);

  StackRunner& runner_;
  std::unique_ptr<net::UdpSocket> socket_;
  asio::steady_timer readable_;  // a wait that the socket's readiness cuts short
};

}  // namespace burrow::tunnel
