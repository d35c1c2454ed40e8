#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"

namespace burrow {

// Both ends of a relayed connection offer the same five operations: read some bytes
// (0 at the end of the stream), write all bytes, shut down the writing side, abort (the
// peer is told the connection failed, and waits on it end at once), close.
// HostStream gives them to a TCP socket of the host.
class HostStream {
 public:
  explicit HostStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<size_t>> read(MutableBytes buffer);
  asio::awaitable<Status> write(Bytes bytes);
  void shutdown_write();
  // Closes with a reset instead of a FIN, so the target does not take a failed
  // connection for a complete one.
  void abort();
  void close();

 private:
  asio::ip::tcp::socket socket_;
};

// How much one copy step moves at most.
inline constexpr size_t kRelayChunk = 32 * 1024;

// Copies `from` to `to` until the end of the stream or a failure. At the end of the
// stream the writing side of `to` is shut down, so the peer sees the end too, and the
// other direction goes on. A failure (a reset, a write error) ends the whole connection:
// both ends are aborted, so the other direction's copy ends at once instead of holding
// its connection open until that side happens to send or close.
template <class From, class To>
asio::awaitable<void> copy_stream(From& from, To& to) {
  // Not zero-filled: an idle connection then never touches the buffer's pages.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kRelayChunk);
  for (;;) {
    auto got = co_await from.read(MutableBytes(buffer.get(), kRelayChunk));
    if (got && *got == 0) {
      to.shutdown_write();
      co_return;
    }
    if (!got || !co_await to.write(Bytes(buffer.get(), *got))) break;
  }
  from.abort();
  to.abort();
}

// Relays both directions at once and returns when both have ended; the caller closes.
template <class A, class B>
asio::awaitable<void> relay(A& a, B& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_stream(a, b) && copy_stream(b, a));
}

}  // namespace burrow
