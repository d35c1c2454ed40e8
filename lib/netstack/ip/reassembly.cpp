#include "lib/netstack/ip/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace burrow::net {
namespace {

// Counted per fragment on top of its bytes, so a flood of tiny fragments meets the cap.
constexpr size_t kPieceOverhead = 64;

}  // namespace

std::optional<Reassembled> FragmentReassembler::add(const FragmentKey& key, uint32_t offset,
                                                    bool more, uint8_t protocol, Bytes data,
                                                    Instant now, DropCounters& drops) {
  const uint32_t end = offset + uint32_t(data.size());
  if (more && (data.empty() || data.size() % 8 != 0)) {
    drops.add(Drop::fragment_bad_length);
    return std::nullopt;
  }
  if (end > limits_.max_payload) {
    drops.add(Drop::fragment_too_large);
    return std::nullopt;
  }

  auto found = index_.find(key);
  if (found == index_.end()) {
    if (order_.size() >= limits_.max_datagrams) {
      drops.add(Drop::reassembly_memory);
      erase(order_.begin());
    }
    order_.push_back(Pending{key, now + limits_.timeout, {}, std::nullopt, 0, 0, 0});
    found = index_.emplace(key, std::prev(order_.end())).first;
  }
  const Order::iterator it = found->second;
  Pending& p = *it;

  // Where the fragment's end is fixed (the last one), it must agree with all the others.
  const bool inconsistent = (!more && ((p.total && *p.total != end) ||
                                       (!p.pieces.empty() && p.pieces.back().end() > end))) ||
                            (more && p.total && end > *p.total);
  auto next = std::lower_bound(p.pieces.begin(), p.pieces.end(), offset,
                               [](const Piece& piece, uint32_t at) { return piece.begin < at; });
  if (next != p.pieces.end() && next->begin == offset && next->end() == end && !inconsistent) {
    drops.add(Drop::fragment_duplicate);
    return std::nullopt;
  }
  const bool overlaps = (next != p.pieces.end() && next->begin < end) ||
                        (next != p.pieces.begin() && std::prev(next)->end() > offset);
  if (overlaps || inconsistent) {
    drops.add(Drop::fragment_overlap);
    erase(it);
    return std::nullopt;
  }
  if (p.pieces.size() >= limits_.max_fragments) {
    drops.add(Drop::fragment_too_many);
    erase(it);
    return std::nullopt;
  }

  const size_t cost = data.size() + kPieceOverhead;
  make_room(cost, it, drops);
  if (memory_ + cost > limits_.memory) {  // this datagram alone is larger than the cap
    drops.add(Drop::reassembly_memory);
    erase(it);
    return std::nullopt;
  }
  p.pieces.insert(next, Piece{offset, std::vector<uint8_t>(data.begin(), data.end())});
  p.memory += cost;
  memory_ += cost;
  p.received += uint32_t(data.size());
  if (!more) p.total = end;
  if (offset == 0) p.protocol = protocol;
  if (!p.total || p.received != *p.total) return std::nullopt;

  // No overlaps and the byte count equals the end of the last piece: the pieces tile
  // [0, total) exactly.
  Reassembled whole = assemble(p);
  erase(it);
  return whole;
}

Reassembled FragmentReassembler::assemble(Pending& p) {
  Packet out(*p.total);
  for (const Piece& piece : p.pieces) out.append(piece.bytes);
  return {std::move(out), p.protocol};
}

void FragmentReassembler::make_room(size_t bytes, Order::iterator keep, DropCounters& drops) {
  auto it = order_.begin();
  while (memory_ + bytes > limits_.memory && it != order_.end()) {
    if (it == keep) {
      ++it;
      continue;
    }
    drops.add(Drop::reassembly_memory);
    auto victim = it++;
    erase(victim);
  }
}

void FragmentReassembler::erase(Order::iterator it) {
  memory_ -= it->memory;
  index_.erase(it->key);
  order_.erase(it);
}

std::vector<FragmentReassembler::Expired> FragmentReassembler::expire(Instant now,
                                                                      DropCounters& drops) {
  std::vector<Expired> expired;
  while (!order_.empty() && order_.front().deadline <= now) {
    Pending& p = order_.front();
    drops.add(Drop::reassembly_timeout);
    if (!p.pieces.empty() && p.pieces.front().begin == 0) {
      expired.push_back({p.key, p.protocol, std::move(p.pieces.front().bytes)});
    }
    erase(order_.begin());
  }
  return expired;
}

Instant FragmentReassembler::next_deadline() const {
  return order_.empty() ? kNever : order_.front().deadline;
}

}  // namespace burrow::net
