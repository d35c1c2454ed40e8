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
// What a copy task's buffer holds at first.
inline constexpr size_t kRelayFirstChunk = 4 * 1024;

// A copy task's buffer, sized by what the stream moves: it starts at kRelayFirstChunk and
// doubles after each read that fills it, up to kRelayChunk. Memory the heap has given out
// before is resident whatever is written into it: under churn the blocks freed by ended
// connections go, at other offsets, to the next ones, until every page of the heap's span
// has been touched. A buffer of a full chunk per direction then cost each connection its
// 64 KiB though it moved a few bytes, and resident memory rose round after round.
class RelayBuffer {
 public:
  MutableBytes room() { return MutableBytes(data_.get(), size_); }
  // `n` bytes of room() were read and written on: the next read may get more.
  void used(size_t n) {
    if (n < size_ || size_ == kRelayChunk) return;
    size_ *= 2;
    data_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
  }

 private:
  size_t size_ = kRelayFirstChunk;
  // Not zero-filled: an idle connection then never touches pages of its own.
  std::unique_ptr<uint8_t[]> data_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
};

// Copies `from` to `to` until the end of the stream or a failure. At the end of the
// stream the writing side of `to` is shut down, so the peer sees the end too, and the
// other direction goes on. A failure (a reset, a write error) ends the whole connection:
// both ends are aborted, so the other direction's copy ends at once instead of holding
// its connection open until that side happens to send or close.
template <class From, class To>
asio::awaitable<void> copy_stream(From& from, To& to) {
  RelayBuffer buffer;
  for (;;) {
    const MutableBytes room = buffer.room();
    auto got = co_await from.read(room);
    if (got && *got == 0) {
      to.shutdown_write();
      co_return;
    }
    if (!got || !co_await to.write(Bytes(room.data(), *got))) break;
    buffer.used(*got);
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
