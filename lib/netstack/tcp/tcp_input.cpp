// Segment arrival, in the order of RFC 9293 section 3.10.7.4, with the checks of RFC 5961
// (blind resets, SYNs and ACKs) and RFC 7323 (PAWS).
#include <algorithm>

#include "lib/netstack/tcp/handshake.hpp"
#include "lib/netstack/tcp/tcp_connection.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"

namespace burrow::net {
namespace {

// RFC 7323 section 5.5: a TS.Recent this old may have wrapped and must not reject segments.
constexpr Duration kPawsIdleLimit = std::chrono::hours(24 * 24);

}  // namespace

void TcpConnection::on_segment(const TcpSegment& seg, Instant now) {
  auto self = shared_from_this();
  if (state_ == TcpState::closed) return;
  last_activity_ = now;
  if (state_ == TcpState::syn_received) {
    on_syn_received_segment(seg, now);
  } else {
    on_synchronized_segment(seg, now);
  }
  if (state_ != TcpState::closed) {
    output(now);
    if (receiver_.ack_due()) send_ack(now);
    schedule_shrink();
  }
  notify();
  ctx_->changed(*this);
}

void TcpConnection::on_syn_received_segment(const TcpSegment& seg, Instant now) {
  if (seg.has(kTcpSyn) && !seg.has(kTcpAck) && !seg.has(kTcpRst) && seg.seq == receiver_.irs()) {
    // The peer did not get our SYN-ACK: send it again now rather than at our timer.
    if (now - last_challenge_ >= ctx_->config().challenge_ack_interval) {
      last_challenge_ = now;
      send_syn_ack(now);
    }
    return;
  }
  if (!acceptable(seg)) {
    if (!seg.has(kTcpRst)) send_challenge_ack(now);
    return;
  }
  if (seg.has(kTcpRst)) {
    // Exactly at RCV.NXT the half-open connection goes (back to LISTEN); elsewhere in
    // the window the RST may be forged, so it only earns a challenge ACK (RFC 5961 3.2).
    if (seg.seq == receiver_.rcv_nxt()) {
      become_closed(Unread::discard, now);
    } else {
      send_challenge_ack(now);
    }
    return;
  }
  if (seg.has(kTcpSyn)) {
    send_challenge_ack(now);
    return;
  }
  if (!seg.has(kTcpAck)) return;
  if (!(seq_lt(snd_una_, seg.ack) && seq_le(seg.ack, snd_nxt_))) {
    send_reset(seg.ack);
    return;
  }
  if (ts_ok_ && !seg.options.timestamps) return;
  auto listener = listener_.lock();
  if (listener && !listener->has_room()) return;  // the peer's retransmission tries again
  establish(seg, now);
  if (listener) listener->enqueue(shared_from_this());
  // The ACK may carry data and a FIN: handle them as in any synchronized state.
  update_ts_recent(seg, now);
  on_text(seg, now);
}

void TcpConnection::establish(const TcpSegment& seg, Instant now) {
  // The SYN-ACK's RTT: timed by the clock when it went once, else (Karn) by the echo of
  // its timestamp, whose tick is a millisecond.
  if (synack_sent_ == 1) {
    rtt_.on_sample(now - synack_at_);
  } else if (ts_ok_ && seg.options.timestamps) {
    if (auto rtt = rtt_from_echo(timestamp_now(now, ts_offset_), seg.options.timestamps->echo)) {
      rtt_.on_sample(*rtt);
    }
  }
  if (!rtt_.has_sample()) {
    // No measurement: the data starts from a fresh timer, not the SYN-ACK's backoff,
    // at 3 s if the handshake needed retransmissions (RFC 6298 5.7).
    rtt_ = RttEstimator{};
    if (synack_sent_ > 1) rtt_.on_handshake_retransmitted();
  }
  synchronize(seg, now);
}

void TcpConnection::on_synchronized_segment(const TcpSegment& seg, Instant now) {
  if (seg.has(kTcpSyn) && !seg.has(kTcpRst)) {
    // Whatever its sequence number, a SYN here is either old or forged (RFC 5961 4.2).
    send_challenge_ack(now);
    return;
  }
  if (!passes_paws(seg, now)) return;
  if (!acceptable(seg)) {
    ctx_->tally().add(TcpEvent::out_of_window);
    if (seg.has(kTcpRst)) return;
    // With a closed window, an ACK at RCV.NXT is still processed (RFC 9293 3.10.7.4).
    if (receiver_.window() == 0 && seg.seq == receiver_.rcv_nxt() && seg.has(kTcpAck)) {
      on_ack(seg, now);
    }
    if (seg.payload.empty() && !seg.has(kTcpFin)) {
      send_challenge_ack(now);  // rate-limited: two stacks must not ping-pong ACKs
      return;
    }
    receiver_.on_unacceptable(seg.seq, seg.payload.size());
    return;
  }
  if (seg.has(kTcpRst)) {
    on_reset(seg, now);
    return;
  }
  if (!seg.has(kTcpAck)) return;
  if (!on_ack(seg, now)) return;
  update_ts_recent(seg, now);
  if (state_ == TcpState::closed) return;
  on_text(seg, now);
}

bool TcpConnection::passes_paws(const TcpSegment& seg, Instant now) {
  if (!ts_ok_ || seg.has(kTcpRst)) return true;
  if (!seg.options.timestamps) {
    ctx_->tally().add(TcpEvent::no_timestamp);  // RFC 7323 3.2: drop a non-RST without TS
    return false;
  }
  if (now - ts_recent_at_ < kPawsIdleLimit &&
      seq_lt(Seq(seg.options.timestamps->value), Seq(ts_recent_))) {
    ctx_->tally().add(TcpEvent::paws_rejected);
    if (seg.payload.empty()) {
      send_challenge_ack(now);
    } else {
      receiver_.ack_now();
    }
    return false;
  }
  return true;
}

bool TcpConnection::acceptable(const TcpSegment& seg) const {
  return receiver_.acceptable(seg.seq, seg.seq_len());
}

void TcpConnection::on_reset(const TcpSegment& seg, Instant now) {
  if (seg.seq != receiver_.rcv_nxt()) {
    send_challenge_ack(now);
    return;
  }
  switch (state_) {
    case TcpState::established:
    case TcpState::fin_wait_1:
    case TcpState::fin_wait_2:
    case TcpState::close_wait:
      fail("connection reset by peer", now);
      break;
    default:
      // CLOSING, LAST-ACK, TIME-WAIT: the peer is done anyway.
      become_closed(Unread::keep_readable, now);
      break;
  }
}

bool TcpConnection::on_ack(const TcpSegment& seg, Instant now) {
  if (seq_gt(seg.ack, snd_nxt_)) {
    ctx_->tally().add(TcpEvent::bad_acks);
    send_challenge_ack(now);  // acknowledges data never sent
    return false;
  }
  // RFC 5961 5.2: an ACK far below SND.UNA is blind injection, not an old duplicate.
  const uint32_t max_window = std::max(max_snd_wnd_, uint32_t(65535));
  if (seq_lt(seg.ack, snd_una_ - max_window)) {
    ctx_->tally().add(TcpEvent::bad_acks);
    send_challenge_ack(now);
    return false;
  }
  last_ack_at_ = now;
  if (seq_lt(seg.ack, snd_una_)) return true;  // old, but the segment may carry data
  const uint32_t before_window = snd_wnd_;
  const auto update = scoreboard_.update(seg.ack, seg.options.sack_blocks());
  bool dupack = false;
  if (seq_gt(seg.ack, snd_una_)) {
    on_new_ack(seg, update, now);
  } else if (!sack_ok_ && snd_una_ != snd_nxt_ && seg.payload.empty() && !seg.has(kTcpFin) &&
             (uint32_t(seg.window) << snd_shift_) == before_window) {
    scoreboard_.on_duplicate_ack();  // RFC 5681 section 2's duplicate ACK
    dupack = true;
  }
  if (update.recovery_ended) cc_->on_recovery_exit(now);
  std::optional<uint32_t> echo;
  if (ts_ok_ && seg.options.timestamps) echo = seg.options.timestamps->echo;
  std::optional<SackBlock> duplicate;
  if (update.dsack) duplicate = seg.options.sack_blocks().front();
  if (undo_.on_ack(seg.ack, echo, duplicate)) undo_recovery(now);
  update_send_window(seg);
  on_ack_recovery(seg, update, dupack, now);
  return state_ != TcpState::closed;
}

void TcpConnection::on_new_ack(const TcpSegment& seg, const Scoreboard::Update& update,
                               Instant now) {
  const uint32_t acked = seq_len(snd_una_, seg.ack);
  const uint32_t flight = seq_len(snd_una_, snd_nxt_);  // what this ACK answers
  const bool fin_acked = release_acked(seg.ack);
  const std::optional<Duration> rtt = sample_rtt(seg, flight, now);
  sample_congestion(acked + update.newly_sacked, rtt, now);
  restart_retransmit_timer(now);
  if (fin_acked) on_fin_acked(now);
}

bool TcpConnection::release_acked(Seq ack) {
  const uint32_t acked = seq_len(snd_una_, ack);
  const uint32_t data = std::min<uint32_t>(acked, uint32_t(send_.size()));
  send_.consume(data);
  send_seq_ += data;
  snd_una_ = ack;
  return fin_sent_ && acked > data;
}

std::optional<Duration> TcpConnection::sample_rtt(const TcpSegment& seg, uint32_t flight,
                                                  Instant now) {
  // With SACK or timestamps every ACK of new data is measured, so each sample moves SRTT
  // by a share of the gains (RFC 7323 Appendix G): one of the samples expected from the
  // flight it answers. Not of the flight left after it: an ACK that answers a whole
  // flight, late after a pause, would count as a window's only sample, and a path
  // that holds back the last ACK of a burst would inflate SRTT, and so cut the pacing
  // rate, many times over.
  const uint32_t smss = uint32_t(segment_payload_max());
  const uint32_t per_rtt = std::max<uint32_t>(1, flight / (2 * smss));
  // With SACK the send log times it: the timestamp clock ticks in milliseconds, and on a
  // shorter path its echoes measure 0 or 1 ms at random, which leaves the minimum RTT
  // at zero (no reordering window for RACK) and SRTT, and with it the pacing rate, off
  // by a multiple.
  if (const auto start = sack_ok_ ? send_log_.rtt_start(seg.ack) : std::nullopt) {
    rtt_.on_sample(now - *start, per_rtt);
    return now - *start;
  }
  // An ACK that covers a retransmission (Karn's rule), or a peer without SACK: from the
  // echoed timestamp, which tells the copies apart, else from the one timed segment.
  if (ts_ok_ && seg.options.timestamps && seg.options.timestamps->echo != 0) {
    const auto rtt = rtt_from_echo(timestamp_now(now, ts_offset_), seg.options.timestamps->echo);
    if (!rtt) return std::nullopt;
    rtt_.on_sample(*rtt, per_rtt);
    return rtt;
  }
  if (!timed_ || seq_lt(seg.ack, timed_->first)) return std::nullopt;
  const Duration rtt = now - timed_->second;
  rtt_.on_sample(rtt);
  timed_.reset();
  return rtt;
}

void TcpConnection::sample_congestion(uint32_t delivered, std::optional<Duration> rtt,
                                      Instant now) {
  AckSample s;
  s.now = now;
  s.bytes_acked = delivered;
  s.srtt = rtt_.srtt();
  s.rtt_sample = rtt.value_or(Duration{0});
  s.has_rtt_sample = rtt.has_value();
  s.snd_una = snd_una_;
  s.snd_nxt = snd_nxt_;
  s.in_recovery = scoreboard_.in_recovery();
  s.app_limited = !window_used();
  cc_->on_ack(s);
  size_send_buffer();
}

void TcpConnection::restart_retransmit_timer(Instant now) {
  // RFC 6298 5.2-5.3: stop the timer when all is acknowledged, else restart it.
  unanswered_since_ = kNever;
  probe_sent_ = false;
  if (snd_una_ == snd_nxt_) {
    send_timer_.stop();
  } else if (!send_timer_.is(SendTimer::Kind::persist)) {
    arm_retransmit(now);
  }
}

void TcpConnection::on_fin_acked(Instant now) {
  switch (state_) {
    case TcpState::fin_wait_1:
      enter(TcpState::fin_wait_2, now);
      break;
    case TcpState::closing:
      enter(TcpState::time_wait, now);
      break;
    case TcpState::last_ack:
      become_closed(Unread::keep_readable, now);
      break;
    default:
      break;
  }
}

void TcpConnection::update_send_window(const TcpSegment& seg) {
  if (!seq_le(snd_una_, seg.ack)) return;
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint32_t(seg.window) << snd_shift_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    if (snd_wnd_ > 0 && send_timer_.is(SendTimer::Kind::persist)) send_timer_.stop();
  }
}

void TcpConnection::update_ts_recent(const TcpSegment& seg, Instant now) {
  if (!ts_ok_ || !seg.options.timestamps) return;
  const uint32_t tsval = seg.options.timestamps->value;
  if (seq_ge(Seq(tsval), Seq(ts_recent_)) && seq_le(seg.seq, receiver_.last_ack_sent())) {
    ts_recent_ = tsval;
    ts_recent_at_ = now;
  }
}

bool TcpConnection::can_receive_data() const {
  return state_ == TcpState::established || state_ == TcpState::fin_wait_1 ||
         state_ == TcpState::fin_wait_2;
}

void TcpConnection::on_text(const TcpSegment& seg, Instant now) {
  if (can_receive_data()) {
    if (seg.has(kTcpFin)) receiver_.on_fin_seen(seg.seq + uint32_t(seg.payload.size()));
    if (!seg.payload.empty()) {
      if (app_closed_) {
        // Nobody will read this: the peer must learn that it was lost (RFC 9293 3.6.1).
        send_reset(snd_nxt_);
        fail("connection closed with data arriving", now);
        return;
      }
      receiver_.on_data(seg.seq, seg.payload, now, rtt_);
    }
  }
  if (receiver_.take_fin()) on_fin(now);
}

void TcpConnection::on_fin(Instant now) {
  switch (state_) {
    case TcpState::established:
      enter(TcpState::close_wait, now);
      break;
    case TcpState::fin_wait_1:
      enter(TcpState::closing, now);  // simultaneous close: our FIN is not acknowledged yet
      break;
    case TcpState::fin_wait_2:
      enter(TcpState::time_wait, now);
      break;
    default:
      break;
  }
}

void TcpConnection::on_packet_too_big(uint32_t mtu, Seq seq, Instant now) {
  // RFC 5927 4.1: only news about data in flight can be about us.
  if (!seq_in(seq, snd_una_, snd_nxt_)) return;
  const bool v4 = tuple_.local_addr.is4();
  if (v4 && mtu == 0) mtu = 576;  // an old router that reports no MTU: a safe plateau
  if (!v4 && mtu < 1280) return;  // RFC 8201 4: IPv6 links carry at least 1280
  mtu = std::max<uint32_t>(mtu, 552);
  const uint16_t mss = mss_for_mtu(mtu, tuple_.local_addr);
  if (mss >= mss_) return;
  mss_ = mss;
  const uint32_t smss = uint32_t(segment_payload_max());
  cc_->set_mss(smss);
  scoreboard_.set_smss(smss);
  // What was sent at the old size is lost: send it again at the new size, at once.
  scoreboard_.on_rto();
  undo_.cancel();
  output(now);
  ctx_->changed(*this);
}

}  // namespace burrow::net
