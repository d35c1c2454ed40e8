#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/netstack/icmp/echo_socket.hpp"
#include "src/tunnel/sockets/echo_conn.hpp"
#include "src/tunnel/sockets/readiness.hpp"
#include "src/tunnel/loop/stack_runner.hpp"

namespace burrow::tunnel {

// An ICMPv4 echo socket inside the tunnel. The async_* methods run on the network thread;
// the EchoConn ones may be called from any other thread (the main thread's probe): they
// run the operation on the network thread and wait for its result.
class StackEchoSocket final : public EchoConn {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Opens a socket connected to the address in `remote` (an IPv4 address text), on the
  // network thread.
  static Result<std::unique_ptr<StackEchoSocket>> open(StackRunner& runner,
                                                       std::string_view remote);
  // The same from any other thread.
  static Result<std::unique_ptr<StackEchoSocket>> open_blocking(StackRunner& runner,
                                                                std::string remote);
  // Closes the socket on the network thread.
  ~StackEchoSocket() override;

  asio::awaitable<Result<size_t>> async_write(Bytes message);
  // Waits for one echo reply; fails with "i/o timeout" once the read deadline has passed.
  asio::awaitable<Result<size_t>> async_read(MutableBytes buffer);

  // EchoConn. The deadline is a wall-clock time, measured from now on the monotonic clock.
  void set_read_deadline(WallTime deadline) override;
  Result<size_t> write(Bytes message) override;
  // Blocks until a reply or the deadline; refused on the network thread, which must not wait.
  Result<size_t> read(MutableBytes buffer) override;

 private:
  StackEchoSocket(StackRunner& runner, std::unique_ptr<net::EchoSocket> socket);
  StackRunner& runner_;
  std::unique_ptr<net::EchoSocket> socket_;
  Readiness readable_;
};

}  // namespace burrow::tunnel
