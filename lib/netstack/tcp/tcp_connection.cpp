// Creation, the socket API, timers and state changes of a TCP connection. Segment input
// is in tcp_input.cpp, the send path in tcp_output.cpp.
#include "lib/netstack/tcp/tcp_connection.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "lib/netstack/tcp/handshake.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"

namespace burrow::net {
namespace {

// Buffers left unused this long are given back.
constexpr Duration kIdleShrink = std::chrono::seconds(1);

}  // namespace

const char* to_string(TcpState state) {
  switch (state) {
    case TcpState::syn_received:
      return "SYN-RECEIVED";
    case TcpState::established:
      return "ESTABLISHED";
    case TcpState::fin_wait_1:
      return "FIN-WAIT-1";
    case TcpState::fin_wait_2:
      return "FIN-WAIT-2";
    case TcpState::closing:
      return "CLOSING";
    case TcpState::time_wait:
      return "TIME-WAIT";
    case TcpState::close_wait:
      return "CLOSE-WAIT";
    case TcpState::last_ack:
      return "LAST-ACK";
    case TcpState::closed:
      return "CLOSED";
  }
  return "?";
}

TcpConnection::TcpConnection(TcpContext& ctx, const FourTuple& tuple)
    : ctx_(&ctx),
      tuple_(tuple),
      send_(ctx.config().send_buffer_max),
      receiver_(ctx.config()),
      mss_(default_mss(tuple.local_addr)),
      scoreboard_(Seq(0), mss_, false) {
  ts_offset_ = ctx.timestamp_offset(tuple);
}

void TcpConnection::move_to(TcpContext& ctx) {
  ctx_ = &ctx;
  receiver_.move_to(ctx.config());
}

void TcpConnection::size_send_buffer() {
  // Room for twice the congestion window: one window in flight and one queued behind it,
  // as much as the path can take in a round trip. A slow peer keeps its writer waiting
  // instead of piling megabytes up here.
  // The limit moves in powers of two, as the ring grows: a limit raised a little at every
  // ACK made a full ring reallocate and copy itself for every few bytes written.
  constexpr size_t kMinSendBuffer = 64 * 1024;
  const size_t wanted = std::bit_ceil(std::max<size_t>(kMinSendBuffer, 2 * size_t(cc_->cwnd())));
  send_.set_limit(std::min(wanted, ctx_->config().send_buffer_max));
}

void TcpConnection::take_peer_options(const TcpOptions& o, bool has_timestamps) {
  const uint16_t local_mss = mss_for_mtu(ctx_->ip().mtu(), tuple_.local_addr);
  const uint16_t peer_mss = std::max(o.mss.value_or(default_mss(tuple_.local_addr)), kMinMss);
  mss_ = std::min(peer_mss, local_mss);
  const TcpConfig& config = ctx_->config();
  ws_ok_ = o.window_scale.has_value();
  if (o.window_scale) {
    snd_shift_ = std::min(*o.window_scale, kMaxWindowShift);
  }
  ts_ok_ = has_timestamps;
  receiver_.negotiate(local_mss, ws_ok_, option_bytes());
  sack_ok_ = o.sack_permitted;
  const uint32_t smss = uint32_t(segment_payload_max());
  cc_ = make_congestion_control(config.congestion, smss);
  size_send_buffer();
  scoreboard_ = Scoreboard(iss_ + 1, smss, sack_ok_);
}

void TcpConnection::start(Seq irs, Seq iss, const TcpSegment& seg, const TcpOptions& options,
                          bool timestamps, Instant now) {
  receiver_.start(irs);
  iss_ = iss;
  snd_una_ = iss;
  snd_nxt_ = iss + 1;
  send_seq_ = iss + 1;
  window_mark_ = snd_nxt_;
  take_peer_options(options, timestamps);
  if (ts_ok_ && seg.options.timestamps) {
    ts_recent_ = seg.options.timestamps->value;
    ts_recent_at_ = now;
  }
  last_activity_ = now;
  last_challenge_ = now - std::chrono::hours(1);
}

void TcpConnection::synchronize(const TcpSegment& ack, Instant now) {
  snd_una_ = ack.ack;
  snd_wnd_ = uint32_t(ack.window) << snd_shift_;
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = ack.seq;
  snd_wl2_ = ack.ack;
  send_timer_.stop();
  unanswered_since_ = kNever;
  last_ack_at_ = now;
  receiver_.on_established(now);
  enter(TcpState::established, now);
}

std::shared_ptr<TcpConnection> TcpConnection::from_syn(TcpContext& ctx, const FourTuple& tuple,
                                                       const TcpSegment& syn, Seq iss,
                                                       std::weak_ptr<TcpListener> listener,
                                                       Instant now) {
  auto c = std::make_shared<TcpConnection>(ctx, tuple);
  c->listener_ = std::move(listener);
  c->start(syn.seq, iss, syn, syn.options, syn.options.timestamps.has_value(), now);
  c->snd_wnd_ = syn.window;  // the window of a SYN is never scaled (RFC 7323 2.2)
  c->max_snd_wnd_ = c->snd_wnd_;
  c->snd_wl1_ = syn.seq;
  c->snd_wl2_ = iss;
  c->send_syn_ack(now);
  return c;
}

std::shared_ptr<TcpConnection> TcpConnection::from_cookie(TcpContext& ctx, const FourTuple& tuple,
                                                          const TcpSegment& ack,
                                                          const CookieParams& params, Instant now) {
  auto c = std::make_shared<TcpConnection>(ctx, tuple);
  TcpOptions o;
  o.mss = params.mss;
  o.window_scale = params.wscale;
  o.sack_permitted = params.sack_permitted;
  c->start(ack.seq - 1, ack.ack - 1, ack, o, params.timestamps, now);
  // The cookie's SYN-ACK advertised what a fresh connection would have.
  c->receiver_.on_syn_ack(syn_ack_window(ctx.config()));
  c->receiver_.on_ack_sent(ack.seq);
  c->synchronize(ack, now);
  return c;
}

// --- socket API ---

Result<IoResult> TcpConnection::read(MutableBytes out) {
  if (app_closed_) return fail_result("use of closed connection");
  if (error_) return std::unexpected(*error_);
  if (receiver_.readable()) {
    const Instant now = ctx_->now();
    const size_t n = receiver_.read(out);
    last_activity_ = now;
    if (can_receive_data() && receiver_.window_update_due()) send_ack(now);
    schedule_shrink();
    ctx_->changed(*this);
    return IoResult::done(n);
  }
  if (out.empty()) return IoResult::done(0);
  if (receiver_.fin_received() || state_ == TcpState::closed) return IoResult::end();
  want_readable_ = true;
  return IoResult::would_block();
}

Result<IoResult> TcpConnection::write(Bytes data) {
  if (app_closed_) return fail_result("use of closed connection");
  if (error_) return std::unexpected(*error_);
  if (write_shut_) return fail_result("write after shutdown");
  if (data.empty()) return IoResult::done(0);
  const size_t n = send_.write(data);
  if (n == 0) {
    want_writable_ = true;
    return IoResult::would_block();
  }
  const Instant now = ctx_->now();
  last_activity_ = now;
  output(now);
  schedule_shrink();
  ctx_->changed(*this);
  return IoResult::done(n);
}

void TcpConnection::shutdown_write() {
  if (write_shut_ || state_ == TcpState::closed) return;
  write_shut_ = true;
  fin_queued_ = true;
  const Instant now = ctx_->now();
  if (state_ == TcpState::established) enter(TcpState::fin_wait_1, now);
  if (state_ == TcpState::close_wait) enter(TcpState::last_ack, now);
  output(now);
  ctx_->changed(*this);
}

void TcpConnection::close() {
  if (app_closed_) return;
  app_closed_ = true;
  on_readable_ = nullptr;
  on_writable_ = nullptr;
  if (state_ == TcpState::closed) return;
  const Instant now = ctx_->now();
  if (receiver_.holds_unread()) {
    // Bytes the application will never read: tell the peer they were lost (RFC 9293
    // section 3.6.1, RFC 1122 4.2.2.13) rather than let it believe they arrived.
    send_reset(snd_nxt_);
    become_closed(Unread::discard, now);
    ctx_->changed(*this);
    return;
  }
  if (state_ == TcpState::fin_wait_2) end_at_ = now + ctx_->config().fin_wait_2_timeout;
  shutdown_write();
  ctx_->changed(*this);
}

void TcpConnection::abort() {
  if (state_ != TcpState::closed) {
    send_reset(snd_nxt_);
    if (!error_) error_ = Error{"connection aborted"};
    become_closed(Unread::discard, ctx_->now());
  }
  ctx_->changed(*this);
  // A reader or writer other than the one aborting (the other direction of a relay, or
  // all of them when the layer aborts every connection) learns of it now.
  notify();
}

size_t TcpConnection::buffer_footprint() const {
  return send_.capacity() + receiver_.footprint() +
         scoreboard_.ranges().size() * sizeof(SackBlock) + send_log_.capacity_bytes();
}

// --- timers ---

Instant TcpConnection::deadline() const {
  return std::min(
      {send_timer_.at(), receiver_.delayed_ack_at(), reo_at_, pace_at_, end_at_, shrink_at_});
}

void TcpConnection::on_timer(Instant now) {
  auto self = shared_from_this();
  if (end_at_ <= now) {
    end_at_ = kNever;
    // An orphaned FIN-WAIT-2 waited long enough for the peer's FIN.
    if (state_ == TcpState::fin_wait_2) become_closed(Unread::keep_readable, now);
  }
  if (receiver_.delayed_ack_at() <= now) send_ack(now);
  switch (send_timer_.take_expired(now)) {
    case SendTimer::Kind::none:
      break;
    case SendTimer::Kind::syn_ack:
      on_synack_timeout(now);
      break;
    case SendTimer::Kind::retransmit:
      on_retransmit_timeout(now);
      break;
    case SendTimer::Kind::tail_probe:
      on_probe_timeout(now);
      break;
    case SendTimer::Kind::persist:
      on_persist_timeout(now);
      break;
  }
  if (reo_at_ <= now) {
    reo_at_ = kNever;
    on_reorder_timeout(now);
  }
  if (pace_at_ <= now) {
    pace_at_ = kNever;
    output(now);
  }
  if (shrink_at_ <= now) maybe_shrink(now);
  notify();
  ctx_->changed(*this);
}

void TcpConnection::maybe_shrink(Instant now) {
  shrink_at_ = kNever;
  if (now - last_activity_ < kIdleShrink) {
    shrink_at_ = last_activity_ + kIdleShrink;
    return;
  }
  if (send_.empty()) send_.shrink_to_fit();
  receiver_.shrink_if_empty();
  scoreboard_.shrink_to_fit();
  send_log_.shrink_to_fit();
}

void TcpConnection::schedule_shrink() {
  const bool idle_memory = (send_.empty() && send_.capacity() > 0) || receiver_.idle_memory();
  if (idle_memory && shrink_at_ == kNever && state_ != TcpState::closed) {
    shrink_at_ = last_activity_ + kIdleShrink;
  }
}

// --- state changes ---

// The one place where the state changes, and so the home of what entering a state
// brings with it. Waiters are woken by the caller's notify() at the end of the event.
void TcpConnection::enter(TcpState next, Instant now) {
  const TcpState left = std::exchange(state_, next);
  if (left == TcpState::syn_received) leave_syn_received();
  switch (next) {
    case TcpState::fin_wait_2:
      // Orphaned: nobody reads the peer's FIN, which may never come.
      if (app_closed_) end_at_ = now + ctx_->config().fin_wait_2_timeout;
      break;
    case TcpState::time_wait:
      // Only for the rest of this event: then the layer keeps a TimeWaitState instead.
      end_at_ = now + ctx_->config().time_wait;
      send_timer_.stop();
      break;
    case TcpState::closed:
      release_on_close();
      break;
    case TcpState::syn_received:
    case TcpState::established:
    case TcpState::fin_wait_1:
    case TcpState::closing:
    case TcpState::close_wait:
    case TcpState::last_ack:
      break;
  }
}

void TcpConnection::leave_syn_received() {
  if (auto l = listener_.lock()) l->half_open_ended();
}

TimeWaitState TcpConnection::leave_for_time_wait(Instant now) {
  TimeWaitState s;
  s.expires = end_at_;
  s.last_challenge = last_challenge_;
  s.rcv_nxt = receiver_.rcv_nxt();
  s.snd_nxt = snd_nxt_;
  // TS.Recent was just taken from the segment that ended the connection, so RFC 7323
  // 5.5's idle limit of 24 days has no use in the short life of the record.
  s.ts_recent = ts_recent_;
  s.ts_offset = ts_offset_;
  s.ack_window = std::max(max_snd_wnd_, uint32_t(65535));
  s.window = receiver_.advertise();
  s.window_shift = receiver_.shift();
  s.timestamps = ts_ok_;
  s.sack = sack_ok_;
  become_closed(Unread::keep_readable, now);
  return s;
}

void TcpConnection::on_hard_error(Seq seq, Instant now) {
  // Only a handshake gives up on it, and only when the error quotes our SYN-ACK, whose
  // sequence number (the ISS) a blind attacker would have to guess. Nothing reached the
  // application yet, so the connection just goes; the peer's next SYN starts afresh.
  // A synchronized connection treats it as soft (RFC 5927 section 5): a forged
  // unreachable must not be able to kill it.
  if (state_ != TcpState::syn_received || seq != iss_) return;
  ctx_->tally().add(TcpEvent::handshakes_refused);
  become_closed(Unread::discard, now);
  ctx_->changed(*this);
}

// Closes at once, dropping what is left to send. Received bytes stay readable up to the
// end of the stream unless `unread` discards them (a reset, an abort, a refused
// handshake), or unless the application closed and will never read them.
void TcpConnection::become_closed(Unread unread, Instant now) {
  if (unread == Unread::discard || app_closed_) {
    receiver_.discard();
  }
  enter(TcpState::closed, now);
}

// A closed connection keeps no timers and no send-side memory.
void TcpConnection::release_on_close() {
  send_timer_.stop();
  receiver_.cancel_delayed_ack();
  reo_at_ = pace_at_ = end_at_ = shrink_at_ = kNever;
  send_.consume(send_.size());
  send_.shrink_to_fit();
  scoreboard_.shrink_to_fit();
  want_readable_ = want_writable_ = true;  // waiters must see the end
}

void TcpConnection::fail(std::string reason, Instant now) {
  if (!error_) error_ = Error{std::move(reason)};
  become_closed(Unread::discard, now);
}

void TcpConnection::notify() {
  if (want_readable_ &&
      (receiver_.readable() || receiver_.fin_received() || error_ || state_ == TcpState::closed)) {
    want_readable_ = false;
    if (on_readable_) on_readable_();
  }
  if (want_writable_ && (send_.space() > 0 || error_ || state_ == TcpState::closed)) {
    want_writable_ = false;
    if (on_writable_) on_writable_();
  }
}

Result<IoResult> TcpConnection::fail_result(const char* text) const {
  return std::unexpected(Error{text});
}

}  // namespace burrow::net
