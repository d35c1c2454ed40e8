#pragma once

// The load peer's side of the TUN offloads: the kernel hands it TCP segments of up to 64
// KiB with a virtio-net header that says how to cut them and which checksum is left to
// fill in; going the other way, runs of MTU-size segments of one flow are joined into one
// such segment, so the kernel takes a whole train in one write.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bench/loadpeer/vnet_header.hpp"

namespace burrow::loadpeer {

// Where the next packet of `len` bytes is to be written; null when there is no room.
using PacketSink = std::function<uint8_t*(size_t len)>;

// Cuts the packet read from the TUN queue (after its virtio-net header) into packets of
// at most `mtu` bytes, each with its checksums complete, and writes them through `sink`.
// Returns how many it wrote; 0 for a packet it cannot make sense of.
size_t split_packet(const VnetHeader& hdr, std::span<uint8_t> packet, size_t mtu,
                    const PacketSink& sink);

// Frames for one TUN queue, back to back, and the size of each.
struct Frames {
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
  void clear() {
    bytes.clear();
    sizes.clear();
  }
};

// Joins consecutive TCP segments of one flow into one large segment with its virtio-net
// header, and passes through everything else as it is. What it builds is appended to
// `out` in arrival order, each frame the header's bytes followed by the packet, as a TUN
// queue with IFF_VNET_HDR takes it. A segment is built where it goes, in `out`, so that
// each payload is copied once.
class Coalescer {
 public:
  explicit Coalescer(Frames& out) : out_(out) {}

  void add(std::span<const uint8_t> packet);
  // Ends the segment being built, if any.
  void finish();
  // Appends the packet on its own, after what is being built.
  void pass(std::span<const uint8_t> packet) {
    finish();
    pass_through(packet);
  }

  size_t frames() const { return frames_; }

 private:
  bool extends(std::span<const uint8_t> packet) const;
  void start(std::span<const uint8_t> packet);
  void pass_through(std::span<const uint8_t> packet);
  void append(std::span<const uint8_t> b) {
    out_.bytes.insert(out_.bytes.end(), b.begin(), b.end());
  }
  // The frame under construction: the header, then the first segment's headers and every
  // payload joined so far. Held as an offset, since `out` grows while it is built.
  uint8_t* frame() { return out_.bytes.data() + start_; }
  const uint8_t* frame() const { return out_.bytes.data() + start_; }
  // Its bytes so far: only the frame being built grows `out` until finish().
  size_t len() const { return out_.bytes.size() - start_; }

  Frames& out_;
  size_t start_ = 0;         // where in `out` the frame being built begins
  size_t headers_ = 0;       // IP and TCP header bytes of the segment being built
  size_t ip_header_ = 0;     // of which IP
  size_t segment_size_ = 0;  // payload of the first segment, the size of all but the last
  size_t segments_ = 0;      // joined so far; 0 when nothing is being built
  uint32_t next_seq_ = 0;
  bool closed_ = false;  // the last segment was short or pushed: nothing may follow
  size_t frames_ = 0;
};

}  // namespace burrow::loadpeer
