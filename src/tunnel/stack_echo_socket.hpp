#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/netstack/icmp/echo_socket.hpp"
#include "src/tunnel/stack_runner.hpp"

namespace burrow::tunnel {

// An ICMPv4 echo socket inside the tunnel. The awaitable methods run on the network
// thread; the *_blocking ones may be called from any other thread (the main thread's
// probe): they run the operation on the network thread and wait for its result.
class StackEchoSocket {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Opens a socket connected to the address in `remote` (an IPv4 address text).
  static Result<std::unique_ptr<StackEchoSocket>> open(StackRunner& runner, std::string_view remote);
  static Result<std::unique_ptr<StackEchoSocket>> open_blocking(StackRunner& runner,
                                                                std::string remote);
  // Closes the socket on the network thread.
  ~StackEchoSocket();

  asio::awaitable<Result<size_t>> write(Bytes message);
  // Waits for one echo reply; fails with "i/o timeout" once the read deadline has passed.
  asio::awaitable<Result<size_t>> read(MutableBytes buffer);
  // An absolute point in wall-clock time, measured from now on the monotonic clock.
  void set_read_deadline(WallTime deadline);

  Result<size_t> write_blocking(Bytes message);
  Result<size_t> read_blocking(MutableBytes buffer);
  void set_read_deadline_blocking(WallTime deadline);

 private:
  StackEchoSocket(StackRunner& runner, std::unique_ptr<net::EchoSocket> socket);
  // Runs `f` on the network thread and waits for it.
  template <class F>
  auto on_network_thread(F&& f);

  StackRunner& runner_;
  std::unique_ptr<net::EchoSocket> socket_;
  asio::steady_timer readable_;
};

}  // namespace burrow::tunnel
