#pragma once

#include <functional>
#include <memory>

#include "lib/netstack/tcp/tcp_context.hpp"

namespace burrow::net {
class TcpConnection;
}

namespace burrow::tunnel {

class StackLoop;

// Where the network thread's TCP connections go once one proves heavy: the TCP loops. A
// connection is taken on the network thread while that has room, since a hop to a loop
// costs more than it saves at an ordinary rate; one that comes to carry most of a busy
// network thread's bytes moves to a loop, where it has a core of its own. On the network
// thread.
class ConnectionMover {
 public:
  virtual ~ConnectionMover() = default;

  // `wanted` is to be called, on the network thread, when `tuple`'s connection should
  // move; it is kept until the connection has moved or its flow is forgotten, so it must
  // do nothing once its user has gone.
  virtual void offer(const net::FourTuple& tuple, std::function<void()> wanted) = 0;
  // Takes `tuple`'s connection out of the network thread's TCP, sending nothing, and has
  // its packets go to a loop, whose TCP takes the connection before any of them; `then`
  // runs there next, on that loop's thread. False when the network thread's TCP cannot give
  // it (it has ended): nothing changed then.
  using Then = std::function<void(StackLoop&, std::shared_ptr<net::TcpConnection>)>;
  virtual bool move(const net::FourTuple& tuple, Then then) = 0;
};

}  // namespace burrow::tunnel
