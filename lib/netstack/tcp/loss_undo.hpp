#pragma once

#include <cstdint>
#include <optional>

#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// Eifel detection (RFC 3522): tells when a fast recovery was for nothing, because the
// segment taken as lost had only been reordered or delayed, so that its window reduction
// may be taken back (RFC 9438 §4.9). A path that reorders by a few segments would
// otherwise halve the window again and again and never fill.
//
// The proof: the first ACK that covers the recovery's first retransmission echoes a
// timestamp older than that retransmission, so the original arrived and drew the ACK.
// The receiver echoes the newest timestamp of the segments that advanced its left edge
// (RFC 7323 §4.3), so a retransmission that filled the hole shows in the echo. It holds
// only for a segment's first retransmission: with an earlier copy of ours in flight the
// echo may be that copy's. An RTO ends the episode; what it resends is not judged here.
class LossUndo {
 public:
  void start() { state_ = State::waiting_for_retransmission; }
  // [seq, seq + len) was retransmitted in the recovery with timestamp `tsval`;
  // `first_time`: no copy of it had been retransmitted before.
  void on_retransmit(Seq seq, uint32_t len, uint32_t tsval, bool first_time);
  // An ACK with its cumulative acknowledgement and its timestamp echo. True when it
  // proves the recovery spurious.
  bool on_ack(Seq ack, uint32_t echo);
  void cancel() { state_ = State::decided; }

 private:
  enum class State { waiting_for_retransmission, pending, decided };
  State state_ = State::decided;
  uint32_t tsval_ = 0;
  Seq end_;
};

}  // namespace burrow::net
