#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/bytes.hpp"

namespace burrow::net {

// Up to two spans that together hold a stretch of a ring's bytes, in order. The second is
// empty unless the stretch wraps around the end of the storage.
struct RingSpans {
  Bytes first;
  Bytes second;
  size_t size() const { return first.size() + second.size(); }
};

// A byte ring for a connection's send or receive buffer.
//
// Storage is allocated on first use and grows by doubling as data arrives, never past
// `limit()`, so a connection that moves little holds little. shrink_to_fit() gives memory
// back; the owner calls it when the connection has gone idle (the ring has no clock).
// Between those two, writes, peeks and consumes never allocate.
//
// Besides the readable bytes [0, size()), the ring can hold bytes placed ahead of them
// with write_at() (out-of-order data on the receive side); commit() makes the first of
// those readable once the gap before them is filled. The reassembler drives that.
class ByteRing {
 public:
  // The smallest allocation; writes of any size below it share one block.
  static constexpr size_t kMinCapacity = 4096;

  explicit ByteRing(size_t limit) : limit_(limit) {}
  ByteRing(ByteRing&&) noexcept = default;
  ByteRing& operator=(ByteRing&&) noexcept = default;

  // Readable bytes.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes allocated now.
  size_t capacity() const { return capacity_; }
  // The most the ring will ever hold (readable bytes plus bytes placed ahead).
  size_t limit() const { return limit_; }
  // How many more readable bytes fit under the limit: the receive window it backs.
  size_t space() const { return limit_ - size_; }
  // Raises or lowers the limit (receive-buffer auto-tuning, send-buffer sizing). A limit
  // below what is held is taken as what is held; storage is not moved.
  void set_limit(size_t limit);

  // Appends as much of `data` as fits under the limit; returns how many bytes it took.
  // Bytes previously placed ahead with write_at() are overwritten by this.
  size_t write(Bytes data);
  // Places `data` at `offset` past the readable end without making it readable, clipped
  // to the limit; returns how many bytes of it were stored.
  size_t write_at(size_t offset, Bytes data);
  // Makes the first `n` bytes past the readable end readable (they were placed with
  // write_at()). n must not exceed space().
  void commit(size_t n);

  // Copies up to out.size() readable bytes starting at `offset` into `out`; returns how
  // many it copied (0 when offset >= size()).
  size_t peek(size_t offset, MutableBytes out) const;
  // The readable bytes [offset, offset + len), clipped to size(), as one or two spans
  // into the ring (valid until the next non-const call): a retransmission copies from
  // these without an intermediate buffer.
  RingSpans spans(size_t offset, size_t len) const;
  // Drops `n` bytes from the front (acknowledged data, or data the reader took).
  // n must not exceed size().
  void consume(size_t n);
  // peek(0, out) then consume of what was copied.
  size_t read(MutableBytes out);

  // Makes room for at least `n` bytes (clipped to the limit) now.
  void reserve(size_t n);
  // Shrinks storage to the smallest block that holds what is there; frees it all when
  // nothing is held.
  void shrink_to_fit();

 private:
  void grow_to(size_t needed);
  void relocate(size_t new_capacity);
  void copy_in(size_t pos, Bytes data);

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t head_ = 0;    // storage index of the first readable byte
  size_t size_ = 0;    // readable bytes
  size_t extent_ = 0;  // bytes in use from head_: readable plus those placed ahead
  size_t limit_;
};

}  // namespace burrow::net
