#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"
#include "lib/base/stream_step.hpp"

namespace burrow {

// Both ends of a relayed connection offer the same operations: read some bytes (0 at the
// end of the stream), write all bytes, shut down the writing side, abort (the peer is told
// the connection failed, and waits on it end at once), close; and pause, which cuts a read
// or write short, and every later one until resume, losing nothing (see StreamStep), so
// that the relay can stop at once with every byte accounted for and go on elsewhere.
// HostStream gives them to a TCP socket of the host.
class HostStream {
 public:
  explicit HostStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<StreamStep>> read(MutableBytes buffer);
  asio::awaitable<Result<StreamStep>> write(Bytes bytes);
  void shutdown_write();
  // Closes with a reset instead of a FIN, so the target does not take a failed
  // connection for a complete one.
  void abort();
  void close();
  void pause();
  void resume() { paused_ = false; }

  // The socket, to be served by `executor`'s event loop from now on: once a pause has cut
  // every operation short and nothing else uses the stream, on any thread (asio's reactors
  // register and let go of a socket under their own locks). It is not paused there.
  HostStream moved_to(asio::any_io_executor executor) &&;

 private:
  asio::ip::tcp::socket socket_;
  bool paused_ = false;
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

// One direction of a relay, kept across a pause: its buffer, the bytes read into it and
// not yet written, and whether it has ended.
class RelayDirection {
 public:
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }

 private:
  template <class From, class To>
  friend asio::awaitable<void> copy_stream(From&, To&, RelayDirection&);
  RelayBuffer buffer_;
  size_t read_ = 0;     // the last read's bytes, at the front of the buffer
  size_t written_ = 0;  // of those, already written
  bool ended_ = false;
  bool failed_ = false;
};

// Both directions of a relay.
struct RelayState {
  RelayDirection forth;  // from the first end to the second
  RelayDirection back;

  // Whether the relay stopped for a pause with a direction still going.
  bool paused() const {
    return !forth.failed() && !back.failed() && !(forth.ended() && back.ended());
  }
};

// Copies `from` to `to` until the end of the stream, a failure or a pause. At the end of
// the stream the writing side of `to` is shut down, so the peer sees the end too, and the
// other direction goes on. A failure (a reset, a write error) ends the whole connection:
// both ends are aborted, so the other direction's copy ends at once instead of holding
// its connection open until that side happens to send or close. A pause leaves `d` with
// what it had read and not written, for the copy that goes on after it.
template <class From, class To>
asio::awaitable<void> copy_stream(From& from, To& to, RelayDirection& d) {
  if (d.ended_) co_return;
  for (;;) {
    if (d.written_ == d.read_) {
      auto got = co_await from.read(d.buffer_.room());
      if (!got) break;
      if (got->paused) co_return;
      if (got->bytes == 0) {
        to.shutdown_write();
        d.ended_ = true;
        co_return;
      }
      d.read_ = got->bytes;
      d.written_ = 0;
    }
    const MutableBytes room = d.buffer_.room();
    auto put = co_await to.write(Bytes(room.data() + d.written_, d.read_ - d.written_));
    if (!put) break;
    d.written_ += put->bytes;
    if (put->paused) co_return;
    d.buffer_.used(d.read_);
    d.read_ = d.written_ = 0;
  }
  d.ended_ = d.failed_ = true;
  from.abort();
  to.abort();
}

// Relays both directions at once and returns when both have ended or stopped for a pause
// (state.paused()); the caller closes, or goes on with the same state.
template <class A, class B>
asio::awaitable<void> relay(A& a, B& b, RelayState& state) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_stream(a, b, state.forth) && copy_stream(b, a, state.back));
}

}  // namespace burrow
