#include "lib/netstack/tcp/rack.hpp"

#include <algorithm>

namespace burrow::net {
namespace {

constexpr uint32_t kDupThresh = 3;
constexpr uint32_t kReoWndPersist = 16;  // recoveries a widened window outlives

Duration known(Duration min_rtt) {
  return min_rtt == Duration::max() ? Duration{0} : min_rtt;
}

}  // namespace

void Rack::on_delivered(Instant xmit_time, Seq end_seq, bool retransmitted, Instant now,
                        Duration min_rtt, bool echo_before_xmit) {
  // A first transmission delivered below the highest byte delivered by an earlier ACK
  // was reordered. Segments that one ACK delivers together come in any order, so the
  // highest of them only counts from the next ACK on.
  if (fack_valid_ && !retransmitted && seq_lt(end_seq, fack_)) reordering_seen_ = true;
  if (!ack_fack_valid_ || seq_gt(end_seq, ack_fack_)) {
    ack_fack_ = end_seq;
    ack_fack_valid_ = true;
  }
  // An ACK for a retransmitted segment may answer the original: skip it when the echo
  // says so, or when it came back faster than any RTT seen.
  if (retransmitted && (echo_before_xmit || now - xmit_time < known(min_rtt))) return;
  if (!has_reference_ || sent_after(xmit_time, end_seq, xmit_time_, end_seq_)) {
    has_reference_ = true;
    xmit_time_ = xmit_time;
    end_seq_ = end_seq;
    rtt_ = now - xmit_time;
  }
}

void Rack::on_ack_done(const AckDone& ack) {
  if (ack_fack_valid_ && (!fack_valid_ || seq_gt(ack_fack_, fack_))) {
    fack_ = ack_fack_;
    fack_valid_ = true;
  }
  ack_fack_valid_ = false;
  // D-SACKs show the window was too small: widen it by min_RTT/4 per round trip that
  // saw one, and keep it for 16 recoveries.
  if (dsack_round_active_ && seq_ge(ack.snd_una, dsack_round_)) dsack_round_active_ = false;
  if (!dsack_round_active_ && ack.dsack) {
    dsack_round_active_ = true;
    dsack_round_ = ack.snd_nxt;
    ++reo_wnd_mult_;
    reo_wnd_persist_ = kReoWndPersist;
  } else if (ack.recovery_ended && reo_wnd_persist_ > 0 && --reo_wnd_persist_ == 0) {
    reo_wnd_mult_ = 1;
  }
  // Without any reordering seen, act at once in recovery or once DupThresh segments
  // are SACKed; otherwise allow min_RTT/4 (times the multiplier), at most SRTT.
  if (!reordering_seen_ && (ack.in_recovery || ack.sacked_segments >= kDupThresh)) {
    reo_wnd_ = Duration{0};
  } else {
    reo_wnd_ = std::min(known(ack.min_rtt) * reo_wnd_mult_ / 4, ack.srtt);
  }
}

bool Rack::is_lost(Instant xmit_time, Seq end_seq, Instant now, Duration* wait) const {
  *wait = kNoWait;
  if (!has_reference_ || !sent_after(xmit_time_, end_seq_, xmit_time, end_seq)) return false;
  const Instant deadline = xmit_time + rtt_ + reo_wnd_;
  if (now >= deadline) return true;
  *wait = deadline - now;
  return false;
}

void TailLossProbe::on_probe_sent(Seq snd_nxt, bool retransmission) {
  outstanding_ = true;
  retransmission_ = retransmission;
  end_seq_ = snd_nxt;
}

TailLossProbe::Outcome TailLossProbe::on_ack(Seq snd_una, bool dsack) {
  if (!outstanding_) return Outcome::none;
  // A retransmitted probe reported as a duplicate: the original had arrived.
  if (dsack && retransmission_) {
    outstanding_ = false;
    return Outcome::no_loss;
  }
  if (!seq_ge(snd_una, end_seq_)) return Outcome::none;
  outstanding_ = false;
  // Only one copy arrived, so the original was lost and the probe repaired it. A probe
  // of new data repairs nothing by itself; RACK sees any loss it reveals.
  return retransmission_ ? Outcome::repaired_loss : Outcome::none;
}

}  // namespace burrow::net
