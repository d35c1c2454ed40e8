#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/clock.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// RACK (RFC 8985 §6): time-based loss detection. A segment is lost when a segment sent
// after it has been delivered and more than one RTT plus a reordering window has passed
// since it was sent. Unlike dupACK counting it handles lost retransmissions and tolerates
// reordering by time, which a tunnel with parallel crypto produces.
//
// The connection keeps per segment its last transmit time and whether it was
// retransmitted. Per ACK it calls on_delivered() for each segment the ACK newly
// acknowledged or SACKed, then on_ack_done(), then asks is_lost() for each segment still
// outstanding and unSACKed that was sent before the most recently delivered one (in
// transmit order; it may stop at the first that was sent after it). When is_lost() says
// "not yet", it gives the time left, and the connection arms the reordering timer for
// the largest such wait; on expiry it asks again.
class Rack {
 public:
  static constexpr Duration kNoWait{0};

  // A segment that this ACK newly delivered. `echo_before_xmit`: with timestamps, the
  // ACK's TSecr is older than this (re)transmission, so it answers an earlier one.
  void on_delivered(Instant xmit_time, Seq end_seq, bool retransmitted, Instant now,
                    Duration min_rtt, bool echo_before_xmit = false);
  // What one ACK left behind, once each segment it delivered was reported.
  struct AckDone {
    Seq snd_una;
    Seq snd_nxt;
    bool dsack = false;            // the ACK carried a D-SACK
    uint32_t sacked_segments = 0;  // segments SACKed now
    bool in_recovery = false;      // fast or timeout recovery is on
    bool recovery_ended = false;   // this ACK ended one
    Duration min_rtt{0};
    Duration srtt{0};
  };
  void on_ack_done(const AckDone& ack);

  // For an outstanding segment: lost now, or (false) the time left until it would be
  // in `*wait` (kNoWait when it was sent after the most recently delivered segment, so
  // RACK says nothing about it yet).
  bool is_lost(Instant xmit_time, Seq end_seq, Instant now, Duration* wait) const;

  Duration reo_wnd() const { return reo_wnd_; }
  bool reordering_seen() const { return reordering_seen_; }
  // Another detector proved reordering (a recovery undone as spurious).
  void note_reordering() { reordering_seen_ = true; }
  // True once any segment has been delivered: before that RACK has no reference.
  bool has_reference() const { return has_reference_; }

 private:
  bool sent_after(Instant t1, Seq s1, Instant t2, Seq s2) const {
    return t1 > t2 || (t1 == t2 && seq_gt(s1, s2));
  }

  bool has_reference_ = false;
  Instant xmit_time_{};  // RACK.xmit_ts: latest transmit time among delivered segments
  Seq end_seq_;          // RACK.end_seq
  Duration rtt_{0};      // RACK.rtt: that segment's RTT
  Seq fack_;             // RACK.fack: highest end of a delivered segment
  bool fack_valid_ = false;
  Seq ack_fack_;  // the same among the segments of the ACK being processed
  bool ack_fack_valid_ = false;
  bool reordering_seen_ = false;
  // Reordering-window adaptation to D-SACKs (RFC 8985 §6.2 step 4).
  uint32_t reo_wnd_mult_ = 1;
  uint32_t reo_wnd_persist_ = 0;
  bool dsack_round_active_ = false;
  Seq dsack_round_;
  Duration reo_wnd_{0};
};

// Tail Loss Probe (RFC 8985 §7): when the last segments of a flight are lost there are
// no ACKs to trigger recovery; instead of waiting for the RTO, a probe after about two
// RTTs (new data, or the last segment again) draws an ACK whose SACK lets RACK repair the
// tail. The connection arms and sends the probe; this tells what the probe episode
// showed (§7.4): a retransmitted probe that alone repaired the tail means a loss, which
// calls for the congestion response that recovery would have made.
class TailLossProbe {
 public:
  // A probe was sent; SND.NXT after it, and whether it was a retransmission.
  void on_probe_sent(Seq snd_nxt, bool retransmission);

  enum class Outcome {
    none,           // nothing to conclude yet (or no probe out)
    no_loss,        // the probe was not needed (D-SACK: the original arrived too)
    repaired_loss,  // a retransmitted probe repaired a lost tail: reduce the window
  };
  // Every ACK: SND.UNA after it and whether it carried a D-SACK. Concludes the episode
  // once the ACK covers the probe.
  Outcome on_ack(Seq snd_una, bool dsack);
  bool outstanding() const { return outstanding_; }
  // An RTO or recovery makes the probe moot.
  void reset() { outstanding_ = false; }

 private:
  bool outstanding_ = false;
  bool retransmission_ = false;
  Seq end_seq_;
};

}  // namespace burrow::net
