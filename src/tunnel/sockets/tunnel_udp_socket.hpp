#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"

// Like tunnel_stream.hpp, this header shows src/proxy no header of the stack.
namespace burrow::tunnel {

class StackRunner;

// A UDP socket inside the tunnel, a handle that copies share: one receiver and any number
// of senders at once (sends never wait), from coroutines on the network thread.
class TunnelUdpSocket {
 public:
  // Binds (address, port) in the runner's stack; port 0 lets the stack choose.
  static Result<TunnelUdpSocket> open(StackRunner& runner, const AddrPort& local);

  // Waits for the next datagram and copies it into `buffer` (cut to its size): how many
  // bytes went in, and from whom.
  asio::awaitable<Result<std::pair<size_t, AddrPort>>> receive_from(MutableBytes buffer);
  asio::awaitable<Status> send_to(Bytes bytes, AddrPort to);
  // The bound address, absent when the socket has every address of its family.
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const;

 private:
  struct State;
  explicit TunnelUdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace burrow::tunnel
