#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// Tells when a fast recovery was for nothing, because the segments taken as lost had
// only been reordered or delayed, so that its window reduction may be taken back
// (RFC 9438 §4.9). A path that reorders by a few segments would otherwise halve the
// window again and again and never fill. Two proofs:
//
// - Eifel detection (RFC 3522): the first ACK that covers the recovery's first
//   retransmission echoes a timestamp older than that retransmission, so the original
//   arrived and drew the ACK. The receiver echoes the newest timestamp of the segments
//   that advanced its left edge (RFC 7323 §4.3), so a retransmission that filled the
//   hole shows in the echo. It holds only for a segment's first retransmission: with an
//   earlier copy of ours in flight the echo may be that copy's. It answers within a
//   round trip, but not when the retransmission overtook the original.
// - D-SACK (RFC 3708): every byte the recovery retransmitted was reported back as a
//   duplicate, so each arrived twice. It needs no timestamps and may come after the
//   recovery ended. Only reports of the recovery's own retransmissions count; a segment
//   it sent twice needs two.
//
// An RTO ends the episode: what it resends is not judged here.
class LossUndo {
 public:
  void start();
  // [seq, seq + len) was retransmitted in the recovery, with timestamp `tsval` when the
  // connection has timestamps; `first_time`: no copy of it had been retransmitted before.
  void on_retransmit(Seq seq, uint32_t len, std::optional<uint32_t> tsval, bool first_time);
  // An ACK: its cumulative acknowledgement, its timestamp echo if any, and the block it
  // reported as a duplicate if any. True when it proves the recovery spurious; the
  // episode is over then.
  bool on_ack(Seq ack, std::optional<uint32_t> echo, std::optional<SackBlock> duplicate);
  void cancel() { active_ = false; }

 private:
  bool eifel(Seq ack, std::optional<uint32_t> echo);
  bool all_duplicated(SackBlock duplicate);

  static constexpr size_t kMaxRanges = 8;  // beyond that, D-SACK proves nothing here

  bool active_ = false;
  // Eifel: the first retransmission, until an ACK covers it.
  enum class Eifel { waiting_for_retransmission, pending, decided };
  Eifel eifel_ = Eifel::decided;
  uint32_t first_tsval_ = 0;
  Seq first_end_;
  // D-SACK: what the recovery retransmitted, and how much of it came back as duplicates.
  SackBlock ranges_[kMaxRanges];
  size_t range_count_ = 0;
  bool too_many_ranges_ = false;
  uint64_t retransmitted_ = 0;
  uint64_t duplicated_ = 0;
};

}  // namespace burrow::net
