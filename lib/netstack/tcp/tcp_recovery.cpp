// Loss recovery beside the scoreboard: RACK's time-based loss detection (RFC 8985 §6),
// which finds a loss once a later-sent segment arrived and a reordering window passed,
// without waiting for three duplicate ACKs, and PRR (RFC 6937), which sizes the sending
// on each ACK of a recovery.
#include <algorithm>

#include "lib/netstack/tcp/tcp_connection.hpp"

namespace burrow::net {

void TcpConnection::on_ack_recovery(const TcpSegment& seg, const Scoreboard::Update& update,
                                    bool dupack, Instant now) {
  if (sack_ok_) {
    const bool in_recovery = scoreboard_.in_recovery();
    send_log_.trim(snd_una_, [&](const SendLog::Record& r) { rack_delivered(r, seg, now); });
    for (const SackBlock& b : seg.options.sack_blocks()) {
      if (seq_gt(b.right, snd_una_)) {
        send_log_.sacked(b.left, b.right,
                         [&](const SendLog::Record& r) { rack_delivered(r, seg, now); });
      }
    }
    const uint32_t smss = uint32_t(segment_payload_max());
    const uint32_t sacked_segments = (scoreboard_.sacked_bytes() + smss - 1) / smss;
    rack_.on_ack_done({.snd_una = snd_una_,
                       .snd_nxt = snd_nxt_,
                       .dsack = update.dsack,
                       .sacked_segments = sacked_segments,
                       .in_recovery = in_recovery || update.recovery_ended,
                       .recovery_ended = update.recovery_ended,
                       .min_rtt = rtt_.min_rtt(),
                       .srtt = rtt_.srtt()});
    // Once the path has shown it reorders, the duplicate count would take reordered
    // segments for lost ones: RACK's time window alone judges the holes from then on.
    scoreboard_.set_count_rule(!rack_.reordering_seen());
    rack_detect_losses(now);
  }
  if (tlp_.on_ack(snd_una_, update.dsack) == TailLossProbe::Outcome::repaired_loss &&
      !scoreboard_.in_recovery()) {
    // The probe alone repaired a lost tail: reduce as a recovery would have.
    cc_->on_congestion_event(now, cc_->cwnd());
    cc_->on_recovery_exit(now);
  }
  if (!scoreboard_.in_recovery() && scoreboard_.should_enter_recovery()) enter_recovery(now);
  if (scoreboard_.in_recovery()) {
    // RFC 6937 DeliveredData; a peer without SACK reports a segment per duplicate ACK.
    const uint32_t delivered = update.delivered + (dupack ? uint32_t(segment_payload_max()) : 0);
    prr_.on_ack(delivered, scoreboard_.pipe());
  }
}

// With SACK only (the send log): RACK learns of the retransmission, and so does the
// check for a spurious recovery (a first retransmission is what Eifel detection judges).
void TcpConnection::note_retransmission(Seq seq, uint32_t len, Instant now) {
  if (scoreboard_.in_recovery()) {
    const size_t i = send_log_.find(seq);
    const bool first_time = i < send_log_.size() && !send_log_[i].retransmitted;
    std::optional<uint32_t> tsval;
    if (ts_ok_) tsval = timestamp_now(now, ts_offset_);
    undo_.on_retransmit(seq, len, tsval, first_time);
  }
  send_log_.on_retransmit(seq, seq + len, now);
}

// The recovery was for reordering or delay, not loss: its reduction is taken back and
// what it took as lost is not resent. The path has shown that it reorders.
void TcpConnection::undo_recovery(Instant now) {
  cc_->on_spurious_reduction(now);
  scoreboard_.undo_recovery();
  rack_.note_reordering();
  ctx_->tally().add(TcpEvent::undone);
}

void TcpConnection::rack_delivered(const SendLog::Record& r, const TcpSegment& seg, Instant now) {
  // With timestamps, an echo older than the retransmission answers the original.
  bool echo_before = false;
  if (r.retransmitted && ts_ok_ && seg.options.timestamps) {
    echo_before =
        seq_lt(Seq(seg.options.timestamps->echo), Seq(timestamp_now(r.last_sent, ts_offset_)));
  }
  rack_.on_delivered(r.last_sent, r.end, r.retransmitted, now, rtt_.min_rtt(), echo_before);
}

// Every segment first sent before RACK's reference whose time is up is lost. First sends
// ascend with sequence numbers, so those are the segments below one boundary, which the
// scoreboard takes like its own DupThresh mark. The first segment past it that is still
// unSACKed and waiting sets the reordering timer.
void TcpConnection::rack_detect_losses(Instant now) {
  reo_at_ = kNever;
  if (!rack_.has_reference() || scoreboard_.ranges().empty()) return;
  Duration wait;
  size_t lo = 0, hi = send_log_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const SendLog::Record& r = send_log_[mid];
    if (rack_.is_lost(r.first_sent, r.end, now, &wait)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo > 0) scoreboard_.mark_lost(send_log_[lo - 1].end);
  // Skip SACKed records (one jump per SACKed range) to the next one that may be lost.
  for (const SackBlock& range : scoreboard_.ranges()) {
    if (lo >= send_log_.size() || seq_lt(send_log_[lo].seq, range.left)) break;
    if (seq_lt(send_log_[lo].seq, range.right)) lo = send_log_.find(range.right);
  }
  if (lo < send_log_.size()) {
    const SendLog::Record& next = send_log_[lo];
    if (!rack_.is_lost(next.first_sent, next.end, now, &wait) && wait != Rack::kNoWait) {
      reo_at_ = now + wait;
    }
  }
  detect_lost_retransmissions(now);
}

// A retransmission is lost by the same rule: a segment sent after it arrived, and its
// time is up. Holes are resent in sequence order, so the lost retransmissions are those
// from SND.UNA up to the first that is still in time, which sets the timer if sooner.
void TcpConnection::detect_lost_retransmissions(Instant now) {
  Seq lost_end = snd_una_;
  Seq from = snd_una_;
  while (seq_lt(from, scoreboard_.high_rxt())) {
    const auto [hole, hole_end] = scoreboard_.hole_at(from);
    if (!seq_lt(hole, scoreboard_.high_rxt())) break;
    for (size_t i = send_log_.find(hole); i < send_log_.size(); ++i) {
      const SendLog::Record& r = send_log_[i];
      if (!seq_lt(r.seq, hole_end)) break;
      Duration wait;
      if (!r.retransmitted || !rack_.is_lost(r.last_sent, r.end, now, &wait)) {
        if (r.retransmitted && wait != Rack::kNoWait) reo_at_ = std::min(reo_at_, now + wait);
        scoreboard_.mark_retransmissions_lost(lost_end);
        return;
      }
      lost_end = r.end;
    }
    from = hole_end;
  }
  scoreboard_.mark_retransmissions_lost(lost_end);
}

void TcpConnection::on_reorder_timeout(Instant now) {
  if (!can_send_data() || snd_una_ == snd_nxt_) return;
  rack_detect_losses(now);
  if (!scoreboard_.in_recovery() && scoreboard_.should_enter_recovery()) {
    enter_recovery(now);
    prr_.on_ack(0, scoreboard_.pipe());  // the first retransmission goes at once
  }
  output(now);
}

}  // namespace burrow::net
