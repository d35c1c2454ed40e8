#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/stream_step.hpp"

// src/proxy includes this header and no header of the stack: the relays see the few
// operations they use and none of the stack's types, so the stack behind them can change
// (or be sharded across loops) without touching them.
namespace burrow::net {
class TcpLayer;
}

namespace burrow::tunnel {

class ConnectionMover;
class StackRunner;

// A TCP connection that arrived inside the tunnel: a handle that copies share; the last
// one to go closes the connection. One reader and one writer may use it at once, from
// coroutines on the executor of the listener that accepted it. Back-pressure is the stack's own: a
// reader that does not read leaves the receive buffer full, which closes the advertised window; a
// writer waits while the send buffer is full.
//
// A stream of the network thread may move to a TCP loop once it proves heavy: its user
// says how to pause for that (on_move_wanted), then moves it (move) and goes on with the
// new handle there, on that loop's executor.
class TunnelStream {
 public:
  // Some bytes, or 0 at the end of the stream; or nothing, cut short by pause().
  asio::awaitable<Result<StreamStep>> read(MutableBytes buffer);
  // All of `bytes`, or the error that stopped it; or the first few, cut short by pause().
  asio::awaitable<Result<StreamStep>> write(Bytes bytes);
  void shutdown_write();
  // FIN after what is queued (RST when received bytes were left unread); idempotent.
  void close();
  // RST at once, whatever is queued; waits on the stream end. Idempotent, and a later
  // close() does nothing.
  void abort();
  // Both ends of the connection, as the stack sees them.
  AddrPort local() const;
  AddrPort remote() const;
  // Cuts a pending read or write short, and every later one until resume().
  void pause();
  void resume();

  // `wanted` runs on this stream's thread when the tunnel would have the stream on another
  // thread: its user pauses every operation on it (and on what it relays to), then calls
  // move(). Never, where the stream cannot move.
  void on_move_wanted(std::function<void()> wanted);
  // Moves the paused stream to the thread that wants it, where `then` runs with its handle
  // there and that thread's executor; this handle is closed. False when it cannot move
  // (the connection has ended): nothing changed, and the user resumes here.
  bool move(std::function<void(asio::any_io_executor, TunnelStream)> then);

 private:
  friend class TunnelListener;
  struct State;
  explicit TunnelStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Accepts the connections of one TCP layer, from coroutines on its loop's executor(); the
// streams it gives are used there too.
class TunnelListener {
 public:
  // Listens on (address, port) of the runner's stack; no address means every address, and
  // port 0 a free port. On the runner's loop. With a mover, the streams it accepts may
  // move there.
  static Result<TunnelListener> open(StackRunner& runner, net::TcpLayer& tcp,
                                     std::optional<IpAddress> address, uint16_t port = 0,
                                     ConnectionMover* mover = nullptr);

  asio::any_io_executor executor() const;
  asio::awaitable<Result<TunnelStream>> accept();
  // Stops listening: a pending accept() and every later one fail. On its loop.
  void close();
  // The address it listens on (absent: every address) and the port the stack chose.
  std::optional<IpAddress> local_address() const;
  uint16_t local_port() const;

 private:
  struct State;
  explicit TunnelListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace burrow::tunnel
