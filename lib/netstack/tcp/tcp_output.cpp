// The send path: segmentation, windows, retransmission, the persist timer and ACKs.
#include <algorithm>

#include "lib/netstack/tcp/handshake.hpp"
#include "lib/netstack/tcp/tcp_connection.hpp"

namespace burrow::net {
namespace {

// Bounds one output pass; the ACK clock brings the next.
constexpr int kMaxSegmentsPerPass = 4096;

}  // namespace

size_t TcpConnection::option_bytes() const {
  return ts_ok_ ? 12 : 0;
}

size_t TcpConnection::segment_payload_max() const {
  return mss_ - option_bytes();
}

bool TcpConnection::can_send_data() const {
  switch (state_) {
    case TcpState::established:
    case TcpState::close_wait:
    case TcpState::fin_wait_1:
    case TcpState::closing:
    case TcpState::last_ack:
      return true;
    default:
      return false;
  }
}

// One sending pass. Each round the scoreboard names the next segment (RFC 6675's
// NextSeg: a lost hole first, then new data, then other holes) and it goes if the budget
// takes it. The budget, `room`, is what PRR lets this ACK send during a recovery (RFC
// 6937), and cwnd - pipe otherwise. New data and retransmissions are held to the same
// room: neither is ever longer than one SMSS, and a segment that does not fit waits for
// the ACK that makes room rather than pushing the flight past cwnd. New data must also
// fit the peer's window and leaves crumbs unsent (sender SWS avoidance). The pass stops
// at the first segment that cannot go, so NextSeg's order holds. Outside recovery the
// pacer may hold the rest for later: a burst freed by a batch of ACKs leaves at the rate.
// While the link below is held nothing goes; the layer runs the pass again once it is not.
void TcpConnection::output(Instant now) {
  if (!can_send_data() || ctx_->output_held(*this)) return;
  if (snd_una_ == snd_nxt_ && unsent() > 0 && last_send_at_ != Instant{} &&
      now - last_send_at_ > rtt_.rto()) {
    cc_->on_idle_restart(now);  // RFC 5681 4.1: an old window says nothing about now
  }
  bool sent = false;
  pace_at_ = kNever;
  pacer_.set_rate(cc_->cwnd(), cc_->ssthresh(), rtt_.has_sample() ? rtt_.srtt() : Duration::zero(),
                  uint32_t(segment_payload_max()), now);
  for (int i = 0; i < kMaxSegmentsPerPass; ++i) {
    const bool in_recovery = scoreboard_.in_recovery();
    const uint32_t room = send_budget();
    if (room == 0) break;
    const uint32_t fresh = unsent();
    const bool can_send_new = (fresh > 0 && window_room() > 0) || (fresh == 0 && fin_pending());
    const auto next = scoreboard_.next_seg(can_send_new);
    if (!next) break;
    // In recovery PRR already meters sending to what each ACK delivered, and the fast
    // retransmission must not wait: if the original turns up first, the ACK that proves
    // the recovery spurious must find the retransmission sent, or the cut stays.
    if (!in_recovery && paced_out(now)) break;
    const uint32_t used =
        next->kind == Scoreboard::Kind::fresh ? send_fresh(room, now) : resend(*next, room, now);
    if (used == 0) break;
    if (in_recovery) prr_.on_sent(used);
    pacer_.on_sent(used, now);
    sent = true;
  }
  note_window_use();
  if (sent && snd_una_ != snd_nxt_ &&
      (!send_timer_.armed() || send_timer_.is(SendTimer::Kind::persist))) {
    arm_retransmit(now);
  }
  if (snd_una_ == snd_nxt_ && snd_wnd_ == 0 && unsent() > 0 &&
      !send_timer_.is(SendTimer::Kind::persist)) {
    // RFC 9293 3.8.6.1: a closed window is probed, or a lost window update would stall
    // both ends for ever.
    send_timer_.arm(SendTimer::Kind::persist, now + rtt_.rto());
  }
}

// As Linux judges it: a window of data counts as used if any pass during it left the
// flight within a segment of cwnd, or, in slow start, if the flight reached half of cwnd
// (slow start doubles cwnd per round, so a flight that keeps up fills half of it). A
// sender held back by its writer, its send buffer or the peer's window would otherwise
// grow cwnd without end on the ACKs of a small flight: a window of 160 MB was seen on a
// path that never held 4 MB, and at such a window the pacer's rate is no rate at all.
void TcpConnection::note_window_use() {
  const uint32_t flight = scoreboard_.pipe();
  const bool full = uint64_t(flight) + segment_payload_max() > cc_->cwnd();
  if (!seq_lt(snd_una_, window_mark_) || full || (!window_full_ && flight > most_flight_)) {
    window_full_ = full;
    most_flight_ = flight;
    window_mark_ = snd_nxt_;
  }
}

bool TcpConnection::window_used() const {
  if (cc_->in_slow_start()) return cc_->cwnd() < 2 * uint64_t(most_flight_);
  return window_full_;
}

bool TcpConnection::paced_out(Instant now) {
  if (pacer_.ready(now)) return false;
  pace_at_ = pacer_.next_send();
  return true;
}

uint32_t TcpConnection::send_budget() const {
  if (scoreboard_.in_recovery()) return prr_.quota();
  const uint32_t cwnd = cc_->cwnd();
  const uint32_t pipe = scoreboard_.pipe();
  return pipe < cwnd ? cwnd - pipe : 0;
}

uint32_t TcpConnection::window_room() const {
  const Seq window_end = snd_una_ + snd_wnd_;
  return seq_gt(window_end, snd_nxt_) ? seq_len(snd_nxt_, window_end) : 0;
}

uint32_t TcpConnection::send_fresh(uint32_t room, Instant now) {
  const uint32_t smss = uint32_t(segment_payload_max());
  const uint32_t fresh = unsent();
  const uint32_t len = std::min({fresh, window_room(), smss});
  if (len > room) return 0;
  // Sender SWS avoidance (RFC 9293 3.8.6.2.1): no window-sized crumbs while data is in
  // flight; Nagle is off, so a short write still goes out at once.
  if (len < smss && len < fresh && snd_nxt_ != snd_una_ && len < max_snd_wnd_ / 2) return 0;
  const uint32_t used = send_new_data(len, now);
  if (!ts_ok_ && !timed_ && used > 0) timed_.emplace(snd_nxt_, now);
  return used;
}

uint32_t TcpConnection::send_new_data(uint32_t len, Instant now) {
  const bool with_fin = len == unsent() && fin_pending();
  const uint32_t used = transmit(snd_nxt_, len + (with_fin ? 1 : 0), now);
  if (used == 0) return 0;
  if (with_fin && used == len + 1) fin_sent_ = true;
  if (sack_ok_) send_log_.on_send(snd_nxt_, snd_nxt_ + used, now);
  snd_nxt_ += used;
  scoreboard_.on_send(snd_nxt_);
  return used;
}

uint32_t TcpConnection::resend(Scoreboard::Segment segment, uint32_t room, Instant now) {
  if (segment.len > room) return 0;
  const uint32_t used = transmit(segment.seq, segment.len, now);
  if (used == 0) return 0;
  segment.len = used;
  scoreboard_.on_retransmit(segment);
  if (sack_ok_) note_retransmission(segment.seq, used, now);
  ctx_->tally().add(TcpEvent::retransmissions);
  if (timed_ && seq_lt(segment.seq, timed_->first)) timed_.reset();  // Karn's rule
  return used;
}

uint32_t TcpConnection::transmit(Seq seq, uint32_t len, Instant now) {
  const TcpOptions options = segment_options(now);
  const size_t option_size = tcp_options_size(options);
  const size_t max_payload = mss_ > option_size ? mss_ - option_size : 1;
  const uint32_t offset = seq_len(send_seq_, seq);
  const uint32_t available = seq_lt(seq, data_end()) ? seq_len(seq, data_end()) : 0;
  const uint32_t data = std::min({len, available, uint32_t(max_payload)});
  const bool fin = fin_queued_ && seq + data == data_end() && len > data;
  uint8_t flags = kTcpAck;
  if (fin) flags |= kTcpFin;
  if (data > 0 && seq + data == data_end()) flags |= kTcpPsh;
  const RingSpans spans = send_.spans(offset, data);
  send_packet({tuple_.local_port, tuple_.remote_port, seq, receiver_.rcv_nxt(), flags,
               receiver_.advertise()},
              options, spans.first, spans.second);
  last_send_at_ = now;
  return data + (fin ? 1 : 0);
}

void TcpConnection::send_packet(const TcpFields& fields, const TcpOptions& options, Bytes a,
                                Bytes b) {
  if (fields.flags & kTcpAck) receiver_.on_ack_sent(fields.ack);
  ctx_->ip().send(tuple_.local_addr, tuple_.remote_addr, kProtoTcp,
                  build_tcp_segment(fields, options, a, b, tuple_.local_addr, tuple_.remote_addr));
}

TcpOptions TcpConnection::segment_options(Instant now) const {
  TcpOptions o;
  if (ts_ok_) o.timestamps = TcpTimestamps{timestamp_now(now, ts_offset_), ts_recent_};
  if (!sack_ok_) return o;
  const size_t room = ts_ok_ ? 3 : 4;  // what fits in 40 bytes beside the timestamps
  o.sack_count = uint8_t(receiver_.sack_blocks(std::span(o.sack.data(), room)));
  return o;
}
void TcpConnection::send_ack(Instant now) {
  if (state_ == TcpState::closed) return;
  // Until the handshake completes the window stays the SYN-ACK's.
  const uint16_t window =
      state_ == TcpState::syn_received ? syn_ack_window(ctx_->config()) : receiver_.advertise();
  send_packet(
      {tuple_.local_port, tuple_.remote_port, snd_nxt_, receiver_.rcv_nxt(), kTcpAck, window},
      segment_options(now), {}, {});
}

void TcpConnection::send_challenge_ack(Instant now) {
  if (now - last_challenge_ < ctx_->config().challenge_ack_interval) return;
  last_challenge_ = now;
  ctx_->tally().add(TcpEvent::challenge_acks);
  send_ack(now);
}

void TcpConnection::send_reset(Seq seq) {
  send_packet(
      {tuple_.local_port, tuple_.remote_port, seq, receiver_.rcv_nxt(), kTcpRst | kTcpAck, 0}, {},
      {}, {});
}

void TcpConnection::send_syn_ack(Instant now) {
  SynAckOffer offer{ws_ok_, sack_ok_, std::nullopt};
  if (ts_ok_) offer.timestamps = TcpTimestamps{timestamp_now(now, ts_offset_), ts_recent_};
  const SynAck s =
      make_syn_ack(tuple_, iss_, receiver_.rcv_nxt(), ctx_->ip().mtu(), ctx_->config(), offer);
  receiver_.on_syn_ack(s.fields.window);
  send_packet(s.fields, s.options, {}, {});
  ++synack_sent_;
  synack_at_ = now;
  send_timer_.arm(SendTimer::Kind::syn_ack, now + rtt_.rto());
}

void TcpConnection::arm_retransmit(Instant now) {
  const Instant rto_at = now + rtt_.rto();
  send_timer_.arm(SendTimer::Kind::retransmit, rto_at);
  // A tail loss probe (RFC 8985 section 7) comes first when it is due sooner: a lost last
  // segment draws no duplicate ACKs, and would otherwise wait for the full RTO.
  if (sack_ok_ && rtt_.has_sample() && rtt_.backoffs() == 0 && !probe_sent_ &&
      !scoreboard_.in_recovery()) {
    Duration pto = 2 * rtt_.srtt();
    // With one segment in flight the peer may be holding its ACK back (delayed ACK).
    if (scoreboard_.flight_size() <= segment_payload_max()) {
      pto = std::max(pto, rtt_.srtt() * 3 / 2 + std::chrono::milliseconds(200));
    }
    pto = std::max<Duration>(pto, std::chrono::milliseconds(10));
    if (now + pto < rto_at) send_timer_.arm(SendTimer::Kind::tail_probe, now + pto);
  }
  if (unanswered_since_ == kNever) unanswered_since_ = now;
}

void TcpConnection::on_probe_timeout(Instant now) {
  probe_sent_ = true;
  if (snd_una_ == snd_nxt_ || !can_send_data()) return;
  ctx_->tally().add(TcpEvent::tail_probes);
  // New data if the peer's window takes it, else the last segment again (RFC 8985 7.3).
  // The scoreboard is not told of that copy: it is a probe, not a repair of a hole.
  const uint32_t smss = uint32_t(segment_payload_max());
  const uint32_t fresh = std::min({unsent(), window_room(), smss});
  if (fresh > 0) {
    send_new_data(fresh, now);
    tlp_.on_probe_sent(snd_nxt_, false);
  } else {
    const uint32_t flight = seq_len(snd_una_, snd_nxt_);
    const Seq last = snd_nxt_ - std::min(flight, smss);
    transmit(last, seq_len(last, snd_nxt_), now);
    send_log_.on_retransmit(last, snd_nxt_, now);
    tlp_.on_probe_sent(snd_nxt_, true);
  }
  send_timer_.arm(SendTimer::Kind::retransmit, now + rtt_.rto());
}

void TcpConnection::enter_recovery(Instant now) {
  const uint32_t flight = scoreboard_.flight_size();
  cc_->on_congestion_event(now, flight);
  scoreboard_.enter_recovery();
  undo_.start();
  tlp_.reset();
  prr_.start(flight, cc_->ssthresh(), uint32_t(segment_payload_max()));
  ctx_->tally().add(TcpEvent::recoveries);
}

void TcpConnection::on_synack_timeout(Instant now) {
  if (synack_sent_ > ctx_->config().synack_retries) {
    become_closed(Unread::discard, now);  // the peer went away during the handshake
    return;
  }
  rtt_.on_timeout();
  send_syn_ack(now);
}

void TcpConnection::on_output_released(Instant now) {
  output_waits = false;
  output(now);
  ctx_->changed(*this);
}

void TcpConnection::on_path_restored(Instant now) {
  // Only a timer that backed off waits longer than the path needs; a first timeout is
  // due within one RTO anyway, and a restored path says nothing about loss.
  if (!send_timer_.is(SendTimer::Kind::retransmit) || rtt_.backoffs() == 0) return;
  if (send_timer_.at() <= now) return;
  send_timer_.arm(SendTimer::Kind::retransmit, now);
  ctx_->changed(*this);
}

void TcpConnection::on_retransmit_timeout(Instant now) {
  const TcpConfig& config = ctx_->config();
  if (snd_una_ == snd_nxt_ || !can_send_data()) return;
  // Give up after user_timeout without progress, unless a peer that shrank its window to
  // nothing still answers: that one is alive, and is probed for as long as it takes.
  const bool peer_answers = snd_wnd_ == 0 && now - last_ack_at_ < config.user_timeout;
  if (unanswered_since_ != kNever && now - unanswered_since_ >= config.user_timeout &&
      !peer_answers) {
    send_reset(snd_nxt_);
    fail("connection timed out", now);
    return;
  }
  ctx_->tally().add(TcpEvent::timeouts);
  // One reduction per loss episode: later backoffs of the same episode do not cut again.
  if (rtt_.backoffs() == 0) cc_->on_rto(now, scoreboard_.flight_size());
  rtt_.on_timeout();
  scoreboard_.on_rto();
  undo_.cancel();
  tlp_.reset();
  timed_.reset();
  output(now);
  if (!send_timer_.armed()) arm_retransmit(now);
}

void TcpConnection::on_persist_timeout(Instant now) {
  if (snd_wnd_ > 0 || unsent() == 0 || !can_send_data()) {
    output(now);
    return;
  }
  if (now - last_ack_at_ >= ctx_->config().user_timeout) {
    send_reset(snd_nxt_);
    fail("connection timed out", now);
    return;
  }
  // A segment just below the window makes the peer answer with its current window. As
  // long as it answers, the connection lives (RFC 9293 MUST-37 for the peer's side).
  send_packet({tuple_.local_port, tuple_.remote_port, snd_una_ - 1, receiver_.rcv_nxt(), kTcpAck,
               receiver_.advertise()},
              segment_options(now), {}, {});
  rtt_.on_timeout();
  send_timer_.arm(SendTimer::Kind::persist, now + rtt_.rto());
}

}  // namespace burrow::net
