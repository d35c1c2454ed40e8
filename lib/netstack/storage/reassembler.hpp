#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/netstack/storage/byte_ring.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// The receive side's out-of-order assembler (the IP layer's fragment Reassembler is
// another thing, in ip/reassembly.hpp).
//
// Payload goes straight into the connection's receive ring: in-order bytes are appended,
// bytes beyond a hole are placed ahead of the readable end (ByteRing::write_at) and this
// class remembers which ranges past RCV.NXT it holds. When a hole fills, the bytes that
// became contiguous are committed to the ring in one step. So every byte is copied once,
// out-of-order data is bounded by the ring's limit (the advertised window), and an
// in-order segment costs one append.
//
// Overlaps: bytes already held are kept and only the new parts of a segment are copied
// (RFC 9293 §3.10.7.4). Ranges are bounded in number; when a segment would need one
// more than max_ranges, the range furthest from RCV.NXT is dropped to make room if the
// new one lies below it, otherwise the new segment is dropped (the furthest data is the
// least useful: it cannot be delivered before everything below it). Dropping a range
// that was SACKed is reneging, which RFC 2018 §8 allows; the sender recovers on RTO.
//
// Offsets are relative to RCV.NXT (the ring's readable end), which the caller keeps and
// advances by what insert() returns; sequence numbers appear only in SACK blocks.
class OutOfOrderAssembler {
 public:
  static constexpr size_t kDefaultMaxRanges = 32;

  struct Insert {
    // Bytes that became readable in the ring: the caller advances RCV.NXT by this.
    size_t delivered = 0;
    // Bytes of the segment that were new (stored in order or ahead). 0 for a non-empty
    // segment means a duplicate, or no room for it.
    size_t stored = 0;
    // Every byte of the segment was already held out of order: a duplicate for the
    // sender to hear about (RFC 2883 D-SACK), not a drop for want of room.
    bool duplicate = false;
  };

  explicit OutOfOrderAssembler(size_t max_ranges = kDefaultMaxRanges) : max_ranges_(max_ranges) {}

  // The segment payload `data` starting `offset` bytes past RCV.NXT arrived. The caller
  // has trimmed anything before RCV.NXT; whatever lies beyond ring.space() is dropped.
  Insert insert(ByteRing& ring, size_t offset, Bytes data);

  // Fills `out` (whose size is how many blocks the option space allows: 4, or 3 beside
  // timestamps) with the blocks to report, per RFC 2018 §4: first the block holding the
  // most recently received segment, then the others by how recently they changed.
  // Returns how many were written (0 when nothing is held out of order).
  size_t sack_blocks(Seq rcv_nxt, std::span<SackBlock> out) const;

  // True when nothing is held beyond a hole.
  bool empty() const { return ranges_.empty(); }
  size_t range_count() const { return ranges_.size(); }
  // Bytes held beyond holes.
  size_t pending_bytes() const;
  // Forgets every held range (connection reset, or the receive ring was cleared).
  void clear() { ranges_.clear(); }
  // Frees the range table when it is empty (an idle connection).
  void shrink_to_fit();

 private:
  struct Range {
    size_t begin;    // offset past RCV.NXT
    size_t end;      // exclusive
    uint64_t stamp;  // when it last grew, for the SACK block order
  };

  size_t place(ByteRing& ring, size_t begin, size_t end, Bytes data, size_t data_offset);
  bool make_room_for(size_t at);
  size_t deliver(ByteRing& ring);

  std::vector<Range> ranges_;  // sorted by begin, disjoint, never touching
  size_t max_ranges_;
  uint64_t clock_ = 0;
};

}  // namespace burrow::net
