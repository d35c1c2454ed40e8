#pragma once

// The load peer's side of the TUN offloads: the kernel hands it TCP segments of up to 64
// KiB with a virtio-net header that says how to cut them and which checksum is left to
// fill in; going the other way, runs of MTU-size segments of one flow are joined into one
// such segment, so the kernel takes a whole train in one write.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "bench/loadpeer/vnet_header.hpp"

namespace burrow::loadpeer {

// Where the next packet of `len` bytes is to be written; null when there is no room.
using PacketSink = std::function<uint8_t*(size_t len)>;

// Cuts the packet read from the TUN queue (after its virtio-net header) into packets of
// at most `mtu` bytes, each with its checksums complete, and writes them through `sink`.
// Returns how many it wrote; 0 for a packet it cannot make sense of.
size_t split_packet(const VnetHeader& hdr, std::span<uint8_t> packet, size_t mtu,
                    const PacketSink& sink);

// Joins consecutive TCP segments of one flow into one large segment with its virtio-net
// header, and passes through everything else as it is. What it builds goes out through
// `flush` in arrival order: the header's bytes followed by the packet, as a TUN queue with
// IFF_VNET_HDR takes it.
class Coalescer {
 public:
  using Flush = std::function<void(std::span<const uint8_t> frame)>;
  explicit Coalescer(Flush flush) : flush_(std::move(flush)) {}

  void add(std::span<const uint8_t> packet);
  // Writes out the segment being built, if any.
  void finish();
  // Writes the packet out on its own, after what is being built.
  void pass(std::span<const uint8_t> packet) {
    finish();
    pass_through(packet);
  }

  size_t frames() const { return frames_; }

 private:
  bool extends(std::span<const uint8_t> packet) const;
  void start(std::span<const uint8_t> packet);
  void pass_through(std::span<const uint8_t> packet);

  Flush flush_;
  // The frame under construction: the header, then the first segment's headers and every
  // payload joined so far.
  alignas(8) uint8_t frame_[sizeof(VnetHeader) + 65536];
  size_t len_ = 0;           // bytes of frame_ in use; 0 when nothing is being built
  size_t headers_ = 0;       // IP and TCP header bytes of the segment being built
  size_t ip_header_ = 0;     // of which IP
  size_t segment_size_ = 0;  // payload of the first segment, the size of all but the last
  size_t segments_ = 0;
  uint32_t next_seq_ = 0;
  bool closed_ = false;  // the last segment was short or pushed: nothing may follow
  size_t frames_ = 0;
};

}  // namespace burrow::loadpeer
