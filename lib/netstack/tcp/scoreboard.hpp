#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// The sender's loss-recovery bookkeeping: the SACK scoreboard of RFC 6675, plus the
// same answers for a peer that does not SACK (RFC 6582 NewReno, by counting dupACKs).
//
// The connection reports every ACK (update), every duplicate ACK of a non-SACK peer
// (on_duplicate_ack), every new transmission (on_send) and retransmission
// (on_retransmit), and asks is_lost(), pipe() and next_seg(). It decides itself when
// recovery starts (should_enter_recovery() then enter_recovery()) and tells the
// congestion controller; recovery ends inside update() when SND.UNA reaches the
// recovery point.
//
// Without SACK, each dupACK stands for one segment that left the network (a virtual
// SACK of one SMSS): pipe falls by that much, the third one marks the first
// unacknowledged segment lost (fast retransmit), and in recovery every partial ACK marks
// the new first unacknowledged segment lost (RFC 6582 §3.2 step 3). That gives NewReno's
// sending pattern without inflating and deflating cwnd.
//
// After an RTO every outstanding byte counts as lost and SACK state is dropped, because
// the peer may have reneged (RFC 2018 §8, RFC 6675 §5.1): retransmission restarts from
// SND.UNA while later ACKs rebuild the board.
class Scoreboard {
 public:
  static constexpr uint32_t kDupThresh = 3;
  static constexpr size_t kMaxRanges = 64;

  enum class Kind {
    lost,    // rule 1: retransmit a hole deemed lost
    fresh,   // rule 2: send new data from SND.NXT (if there is any and the window allows)
    hole,    // rule 3: retransmit a hole not yet deemed lost
    rescue,  // rule 4: the one rescue retransmission of this recovery
  };
  // What to send next: `len` bytes from `seq` (at most one SMSS). For `fresh` the
  // caller clips len to the data it has and to the peer's window.
  struct Segment {
    Kind kind;
    Seq seq;
    uint32_t len;
  };
  struct Update {
    uint32_t acked = 0;           // cumulative advance of SND.UNA, bytes
    uint32_t newly_sacked = 0;    // bytes SACKed by this ACK that were not before
    bool dsack = false;           // the first block reported a duplicate (RFC 2883)
    bool recovery_ended = false;  // SND.UNA reached the recovery point
    // Bytes this ACK newly reported delivered: newly SACKed plus the cumulative advance
    // over bytes not SACKed before (RFC 6937 DeliveredData). What congestion control
    // and PRR count, without counting a SACKed byte again when the ACK covers it.
    uint32_t delivered = 0;
  };

  Scoreboard(Seq iss_plus_one, uint32_t smss, bool sack_permitted);

  // An ACK arrived: `snd_una` its cumulative acknowledgement (already validated to lie
  // in [SND.UNA, SND.NXT]), `blocks` its SACK blocks as received. Blocks outside
  // [snd_una, SND.NXT] are clipped or ignored.
  Update update(Seq snd_una, std::span<const SackBlock> blocks);
  // A duplicate ACK (RFC 5681 §2) from a peer without SACK.
  void on_duplicate_ack();
  // New data up to (excluding) `snd_nxt` was sent.
  void on_send(Seq snd_nxt);
  // `seg` (from next_seg(), len possibly shortened) was retransmitted.
  void on_retransmit(const Segment& seg);
  // The retransmission timer expired.
  void on_rto();
  // Another detector (RACK) found every unSACKed byte below `end` lost.
  void mark_lost(Seq end);
  // RACK found the retransmissions of every unSACKed byte below `end` lost too: those
  // holes are sent once more, from SND.UNA up, before anything else.
  void mark_retransmissions_lost(Seq end);
  // Once the path has shown reordering, the SACK count rule of IsLost is left to RACK.
  void set_count_rule(bool on) { count_rule_ = on; }
  void set_smss(uint32_t smss) { smss_ = smss; }

  // RFC 6675 §5: loss detected (DupThresh dupACKs, or IsLost(SND.UNA)) and SND.UNA is
  // at or past the last recovery point, so this is a new loss event (RFC 6582 §3.2 s.1).
  bool should_enter_recovery() const;
  // Starts recovery: RecoveryPoint = HighData, HighRxt = SND.UNA, no rescue yet.
  void enter_recovery();
  // The recovery proved spurious: it ends, what was taken as lost is not any more, and
  // a real loss in the same window may start a recovery of its own.
  void undo_recovery();
  bool in_recovery() const { return in_recovery_; }
  Seq recovery_point() const { return recovery_point_; }

  // IsLost (RFC 6675 §4) of the byte at `seq`.
  bool is_lost(Seq seq) const;
  bool is_sacked(Seq seq) const;
  // SetPipe (RFC 6675 §4): bytes believed to be in the network.
  uint32_t pipe() const;
  // NextSeg (RFC 6675 §4) rules 1-4; `has_new_data` is whether rule 2 can apply (data
  // waiting and room in the peer's window). Nothing when no rule applies.
  std::optional<Segment> next_seg(bool has_new_data) const;

  Seq snd_una() const { return snd_una_; }
  Seq high_data() const { return high_data_; }
  Seq high_rxt() const { return high_rxt_; }
  // The first unSACKed byte at or above `from`, and the end of the hole it starts.
  std::pair<Seq, Seq> hole_at(Seq from) const;
  uint32_t flight_size() const { return seq_len(snd_una_, high_data_); }
  uint32_t sacked_bytes() const { return sacked_bytes_; }
  // The scoreboard's ranges, ascending (for tests and diagnostics).
  std::span<const SackBlock> ranges() const { return ranges_; }
  // Frees the range table when it is empty (an idle connection).
  void shrink_to_fit();

 private:
  void add_range(Seq left, Seq right, Update& result);
  void drop_below(Seq snd_una);
  void recompute_lost_end();
  Seq lost_end() const;
  uint32_t unsacked(Seq from, Seq to) const;

  std::vector<SackBlock> ranges_;  // SACKed, ascending, disjoint, never touching
  uint32_t sacked_bytes_ = 0;
  Seq snd_una_;
  Seq high_data_;
  Seq high_rxt_;  // exclusive end of the highest retransmission
  // [lost_rxt_from_, lost_rxt_end_): holes whose retransmission was lost, not yet resent.
  Seq lost_rxt_from_, lost_rxt_end_;
  Seq recovery_point_;
  Seq rescue_rxt_;
  bool rescue_done_ = false;
  bool in_recovery_ = false;
  Seq sack_lost_end_;    // bytes below this that are not SACKed are lost (IsLost)
  Seq forced_lost_end_;  // the same from dupACK counting, partial ACKs, or an RTO
  uint32_t dupacks_ = 0;
  uint32_t virtual_sacked_ = 0;  // non-SACK peer: bytes the dupACKs stand for
  uint32_t smss_;
  bool sack_;
  bool count_rule_ = true;
};

}  // namespace burrow::net
