#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "lib/base/packet_pool.hpp"

namespace burrow {

// One packet in a buffer with room on both sides, so that each layer can add its header
// in front (TCP, then IP, then the 16-byte WireGuard data header) and WireGuard can pad
// and append its tag behind, all without copying. Encryption and decryption work in
// place on the same buffer.
class Packet {
 public:
  // WireGuard data header (16) + IPv6 header (40) + a fragment header (8), rounded up.
  static constexpr size_t kHeadroom = 80;
  // Padding to a multiple of 16 (at most 15) + the 16-byte Poly1305 tag, rounded up.
  static constexpr size_t kTailroom = 32;

  Packet() = default;
  // An empty packet that can grow to `capacity` bytes, plus the head- and tailroom. Up to
  // a link MTU, the buffer comes from the packet pool, and may have room to spare.
  explicit Packet(size_t capacity)
      : cap_(std::max(kHeadroom + capacity + kTailroom, packet_pool::kBufferSize)),
        begin_(kHeadroom),
        end_(kHeadroom) {
    buf_ = cap_ == packet_pool::kBufferSize ? packet_pool::take() : new uint8_t[cap_];
  }
  static Packet copy_of(std::span<const uint8_t> bytes) {
    Packet p(bytes.size());
    p.append(bytes);
    return p;
  }

  Packet(Packet&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        begin_(std::exchange(o.begin_, 0)),
        end_(std::exchange(o.end_, 0)) {}
  Packet& operator=(Packet&& o) noexcept {
    if (this != &o) {
      release();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      begin_ = std::exchange(o.begin_, 0);
      end_ = std::exchange(o.end_, 0);
    }
    return *this;
  }
  ~Packet() { release(); }

  uint8_t* data() { return buf_ + begin_; }
  const uint8_t* data() const { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return size() == 0; }
  std::span<uint8_t> bytes() { return {data(), size()}; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  size_t headroom() const { return begin_; }
  size_t tailroom() const { return cap_ - end_; }

  // Grows the packet at the front by n bytes and returns the new front.
  uint8_t* push_front(size_t n) {
    assert(n <= headroom());
    begin_ -= n;
    return data();
  }
  // Drops n bytes from the front.
  void pull_front(size_t n) {
    assert(n <= size());
    begin_ += n;
  }
  // Grows the packet at the back by n bytes and returns the start of the new bytes.
  uint8_t* push_back(size_t n) {
    assert(n <= tailroom());
    end_ += n;
    return buf_ + end_ - n;
  }
  void append(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(push_back(b.size()), b.data(), b.size());
  }
  // Cuts the packet to its first n bytes.
  void truncate(size_t n) {
    if (n < size()) end_ = begin_ + n;
  }

 private:
  void release() {
    if (cap_ == packet_pool::kBufferSize) {
      packet_pool::give(buf_);
    } else {
      delete[] buf_;
    }
  }

  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace burrow
