#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

// Which datagram a fragment belongs to: (src, dst, protocol, id) for IPv4 (RFC 791);
// (src, dst, id) for IPv6, whose key leaves protocol 0 (RFC 8200 4.5).
struct FragmentKey {
  IpAddress src;
  IpAddress dst;
  uint32_t identification = 0;
  uint8_t protocol = 0;
  friend auto operator<=>(const FragmentKey&, const FragmentKey&) = default;
};

struct ReassemblyLimits {
  Duration timeout = std::chrono::seconds(30);
  size_t memory = 4 << 20;          // bytes over all pending datagrams, fragment overhead included
  size_t max_datagrams = 256;       // pending at once
  size_t max_fragments = 256;       // per datagram
  size_t max_payload = 65535 - 20;  // the largest reassembled payload
};

// One reassembled datagram: its payload (from the first fragment's transport header on),
// and the upper-layer protocol the first fragment named.
struct Reassembled {
  Packet payload;
  uint8_t protocol = 0;
};

// Collects fragments until their datagram is whole. Any overlap between two fragments of
// one datagram drops the datagram (required for IPv6 by RFC 5722 and the safe rule for
// IPv4: no later fragment may rewrite bytes already taken); an exact duplicate is dropped
// alone. Datagrams that do not complete within the timeout are dropped, and when the
// memory cap is reached the oldest pending datagrams go first.
class FragmentReassembler {
 public:
  explicit FragmentReassembler(ReassemblyLimits limits) : limits_(limits) {}
  // The index points into the list: a copy would point into the original.
  FragmentReassembler(const FragmentReassembler&) = delete;
  FragmentReassembler& operator=(const FragmentReassembler&) = delete;
  FragmentReassembler(FragmentReassembler&&) = default;
  FragmentReassembler& operator=(FragmentReassembler&&) = default;

  // Adds one fragment: `offset` in bytes into the fragmentable part, `more` its
  // more-fragments flag, `protocol` the upper-layer protocol (only read from the fragment
  // at offset 0). Returns the datagram when this fragment completes it.
  std::optional<Reassembled> add(const FragmentKey& key, uint32_t offset, bool more,
                                 uint8_t protocol, Bytes data, Instant now, DropCounters& drops);

  // A datagram that timed out after its first fragment came: enough to tell its sender.
  struct Expired {
    FragmentKey key;
    uint8_t protocol = 0;
    std::vector<uint8_t> head;  // the first fragment's bytes, from the transport header on
  };
  // Drops the datagrams whose time is up, and returns those whose first fragment came
  // (RFC 792 and RFC 8200 4.5 ask for a Time Exceeded only for them).
  std::vector<Expired> expire(Instant now, DropCounters& drops);
  Instant next_deadline() const;

  size_t pending() const { return order_.size(); }
  size_t memory() const { return memory_; }

 private:
  struct Piece {
    uint32_t begin;
    std::vector<uint8_t> bytes;
    uint32_t end() const { return begin + uint32_t(bytes.size()); }
  };
  struct Pending {
    FragmentKey key;
    Instant deadline;
    std::vector<Piece> pieces;  // sorted by begin, never overlapping
    std::optional<uint32_t> total;
    uint32_t received = 0;
    size_t memory = 0;
    uint8_t protocol = 0;
  };
  using Order = std::list<Pending>;

  void erase(Order::iterator it);
  void make_room(size_t bytes, Order::iterator keep, DropCounters& drops);
  static Reassembled assemble(Pending& p);

  ReassemblyLimits limits_;
  Order order_;  // oldest first; all share one timeout, so also by deadline
  std::map<FragmentKey, Order::iterator> index_;
  size_t memory_ = 0;
};

}  // namespace burrow::net
