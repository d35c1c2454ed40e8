// TIME-WAIT segment handling, in the order of RFC 9293 section 3.10.7.4 as a connection
// in that state would follow it: SYN, PAWS, acceptability, RST, ACK. Text and FIN of an
// acceptable segment are ignored; a retransmitted FIN lies below RCV.NXT and is answered
// as an unacceptable segment.
#include "lib/netstack/tcp/time_wait.hpp"

#include <algorithm>

#include "lib/netstack/tcp/rtt_estimator.hpp"

namespace burrow::net {

bool TimeWaitTable::add(const FourTuple& tuple, const TimeWaitState& state) {
  if (records_.size() >= ctx_.config().time_wait_max) {
    ctx_.tally().add(TcpEvent::time_wait_overflows);
    return false;
  }
  auto [it, fresh] = records_.try_emplace(tuple);
  if (!fresh) unlink(*it);  // cannot happen: a tuple has one connection at a time
  it->second.state = state;
  link_last(*it);
  return true;
}

std::optional<Seq> TimeWaitTable::reuse(const FourTuple& tuple, const TcpSegment& syn) {
  if (records_.empty() || !syn.has(kTcpSyn) || syn.has(kTcpAck) || syn.has(kTcpRst)) {
    return std::nullopt;
  }
  auto it = records_.find(tuple);
  if (it == records_.end()) return std::nullopt;
  const TimeWaitState& s = it->second.state;
  // RFC 6191: a newer timestamp proves the SYN is not an old duplicate; without
  // timestamps, a sequence number above the old incarnation's does (RFC 9293 3.6.1).
  const bool newer = s.timestamps && syn.options.timestamps
                         ? seq_gt(Seq(syn.options.timestamps->value), Seq(s.ts_recent))
                         : seq_gt(syn.seq, s.rcv_nxt);
  if (!newer) return std::nullopt;
  const Seq final_seq = s.snd_nxt;
  erase(*it);
  return final_seq;
}

bool TimeWaitTable::on_segment(const FourTuple& tuple, const TcpSegment& seg, Instant now) {
  if (records_.empty()) return false;
  auto it = records_.find(tuple);
  if (it == records_.end()) return false;
  answer(*it, seg, now);
  return true;
}

void TimeWaitTable::answer(Node& n, const TcpSegment& seg, Instant now) {
  TimeWaitState& s = n.second.state;
  if (seg.has(kTcpSyn) && !seg.has(kTcpRst)) {
    // One that reuse() refused: old or forged (RFC 5961 4.2).
    send_challenge_ack(n, now);
    return;
  }
  if (!passes_paws(n, seg, now)) return;
  if (!segment_acceptable(seg.seq, seg.seq_len(), s.rcv_nxt,
                          uint32_t(s.window) << s.window_shift)) {
    on_unacceptable(n, seg, now);
    return;
  }
  if (seg.has(kTcpRst)) {
    // At RCV.NXT the peer is done with the tuple: RFC 9293's choice, not RFC 1337's
    // ignoring of RSTs. Elsewhere in the window it may be blind (RFC 5961 3.2).
    if (seg.seq == s.rcv_nxt) {
      erase(n);
    } else {
      send_challenge_ack(n, now);
    }
    return;
  }
  if (!seg.has(kTcpAck)) return;
  // SND.UNA is SND.NXT here: our FIN is acknowledged.
  if (seq_gt(seg.ack, s.snd_nxt) || seq_lt(seg.ack, s.snd_nxt - s.ack_window)) {
    ctx_.tally().add(TcpEvent::bad_acks);
    send_challenge_ack(n, now);
    return;
  }
  // Our last ACK acknowledged RCV.NXT, so a segment there may update TS.Recent.
  if (s.timestamps && seg.options.timestamps && seq_le(seg.seq, s.rcv_nxt) &&
      seq_ge(Seq(seg.options.timestamps->value), Seq(s.ts_recent))) {
    s.ts_recent = seg.options.timestamps->value;
  }
}

bool TimeWaitTable::passes_paws(Node& n, const TcpSegment& seg, Instant now) {
  const TimeWaitState& s = n.second.state;
  if (!s.timestamps || seg.has(kTcpRst)) return true;
  if (!seg.options.timestamps) {
    ctx_.tally().add(TcpEvent::no_timestamp);  // RFC 7323 3.2: drop a non-RST without TS
    return false;
  }
  if (seq_lt(Seq(seg.options.timestamps->value), Seq(s.ts_recent))) {
    ctx_.tally().add(TcpEvent::paws_rejected);
    if (seg.payload.empty()) {
      send_challenge_ack(n, now);
    } else {
      send_ack(n, now);
    }
    return false;
  }
  return true;
}

void TimeWaitTable::on_unacceptable(Node& n, const TcpSegment& seg, Instant now) {
  ctx_.tally().add(TcpEvent::out_of_window);
  if (seg.has(kTcpRst)) return;
  // The peer did not get our last ACK: it retransmits its FIN, and must get the ACK for
  // as long as it tries, so the 2 MSL start again.
  if (seg.has(kTcpFin)) restart(n, now);
  if (seg.payload.empty() && !seg.has(kTcpFin)) {
    send_challenge_ack(n, now);  // rate-limited: two stacks must not ping-pong ACKs
    return;
  }
  std::optional<SackBlock> dsack;
  const Seq end = seg.seq + uint32_t(seg.payload.size());
  if (!seg.payload.empty() && seq_le(end, n.second.state.rcv_nxt)) dsack = SackBlock{seg.seq, end};
  send_ack(n, now, dsack);
}

void TimeWaitTable::send_ack(const Node& n, Instant now, std::optional<SackBlock> dsack) {
  const FourTuple& t = n.first;
  const TimeWaitState& s = n.second.state;
  TcpOptions o;
  if (s.timestamps) o.timestamps = TcpTimestamps{timestamp_now(now, s.ts_offset), s.ts_recent};
  // RFC 2883: a duplicate tells the sender that its retransmission was not needed.
  if (s.sack && dsack) o.sack[o.sack_count++] = *dsack;
  ctx_.ip().send(
      t.local_addr, t.remote_addr, kProtoTcp,
      build_tcp_segment({t.local_port, t.remote_port, s.snd_nxt, s.rcv_nxt, kTcpAck, s.window}, o,
                        {}, {}, t.local_addr, t.remote_addr));
}

void TimeWaitTable::send_challenge_ack(Node& n, Instant now) {
  TimeWaitState& s = n.second.state;
  if (now - s.last_challenge < ctx_.config().challenge_ack_interval) return;
  s.last_challenge = now;
  ctx_.tally().add(TcpEvent::challenge_acks);
  send_ack(n, now);
}

void TimeWaitTable::restart(Node& n, Instant now) {
  n.second.state.expires = now + ctx_.config().time_wait;
  unlink(n);
  link_last(n);
}

Instant TimeWaitTable::next_deadline() const {
  return head_ ? head_->second.state.expires : kNever;
}

void TimeWaitTable::expire(Instant now) {
  while (head_ && head_->second.state.expires <= now) erase(*head_);
}

void TimeWaitTable::link_last(Node& n) {
  Record& r = n.second;
  // Never sooner than the record before it, so the list stays in expiry order even if
  // the clocks of two callers disagree by a little.
  if (tail_) r.state.expires = std::max(r.state.expires, tail_->second.state.expires);
  r.prev = tail_;
  r.next = nullptr;
  (tail_ ? tail_->second.next : head_) = &n;
  tail_ = &n;
}

void TimeWaitTable::unlink(Node& n) {
  Record& r = n.second;
  (r.prev ? r.prev->second.next : head_) = r.next;
  (r.next ? r.next->second.prev : tail_) = r.prev;
  r.prev = r.next = nullptr;
}

void TimeWaitTable::erase(Node& n) {
  unlink(n);
  const FourTuple key = n.first;  // not a reference into the node being freed
  records_.erase(key);
}

}  // namespace burrow::net
