#include "lib/netstack/tcp/receiver.hpp"

#include <algorithm>

#include "lib/netstack/tcp/handshake.hpp"

namespace burrow::net {

TcpReceiver::TcpReceiver(const TcpConfig& config)
    : config_(&config), buffer_(config.receive_buffer_initial) {}

void TcpReceiver::start(Seq irs) {
  irs_ = irs;
  rcv_nxt_ = irs + 1;
  rcv_adv_ = rcv_nxt_;
}

void TcpReceiver::negotiate(uint16_t local_mss, bool window_scale, size_t option_bytes) {
  local_mss_ = local_mss;
  full_segments_ = 2 * size_t(local_mss) - 2 * option_bytes;
  if (window_scale) shift_ = receive_window_shift(*config_);
  size_t initial = config_->receive_buffer_initial;
  if (!window_scale) initial = std::min<size_t>(initial, 65535);
  buffer_.set_limit(initial);
}

void TcpReceiver::on_established(Instant now) {
  tune_at_ = now;
  last_data_at_ = now;
  grant_quick_acks(config_->quick_acks);
}

uint32_t TcpReceiver::advertised_room() const {
  return seq_gt(rcv_adv_, rcv_nxt_) ? seq_len(rcv_nxt_, rcv_adv_) : 0;
}

uint32_t TcpReceiver::window() const {
  return std::max<uint32_t>(advertised_room(), uint32_t(buffer_.space()));
}

void TcpReceiver::on_unacceptable(Seq seq, size_t len) {
  ack_due_ = true;
  const Seq end = seq + uint32_t(len);
  if (len > 0 && seq_le(end, rcv_nxt_)) dsack_ = SackBlock{seq, end};  // a duplicate of ours
}

void TcpReceiver::on_data(Seq seq, Bytes data, Instant now, const RttEstimator& rtt) {
  if (seq_lt(seq, rcv_nxt_)) {
    const uint32_t skip = seq_len(seq, rcv_nxt_);
    dsack_ = SackBlock{seq, seq + uint32_t(std::min<size_t>(skip, data.size()))};
    data = skip < data.size() ? data.subspan(skip) : Bytes{};
    seq = rcv_nxt_;
    ack_due_ = true;  // a retransmission we already had: tell the sender at once
  }
  // After a silence longer than an RTO the peer restarts from a small window.
  if (now - last_data_at_ > rtt.rto()) grant_quick_acks(config_->quick_acks);
  last_data_at_ = now;
  if (data.empty()) return;
  const size_t offset = seq_len(rcv_nxt_, seq);
  const bool had_holes = !ooo_.empty();
  const auto r = ooo_.insert(buffer_, offset, data);
  if (r.duplicate) dsack_ = SackBlock{seq, seq + uint32_t(data.size())};  // RFC 2883
  rcv_nxt_ += uint32_t(r.delivered);
  // RFC 5681 4.2: out-of-order data, and data that fills a hole, are ACKed at once.
  if (offset > 0 || had_holes || r.stored == 0) ack_due_ = true;
  bytes_since_ack_ += r.delivered;
  if (r.delivered > 0) autotune(now, rtt);
  schedule_ack(now);
}

// In-order data in steady flow is acknowledged once per batch of segments, as a receiver
// that coalesces segments (GRO) acknowledges each coalesced segment: two full segments or
// more make the ACK due at the time the batch arrived, and whoever drives the stack runs
// what is due once it has handed the whole batch in. One ACK then covers the batch, up to
// batch_ack_bytes, instead of one every two segments as RFC 9293 SHLD-19 has it for a
// receiver that sees segments one at a time. What the sender must hear at once still goes
// at once: out-of-order data and holes (on_data), duplicates, the quick-ACK phase, a
// window update (the connection's read side).
void TcpReceiver::schedule_ack(Instant now) {
  if (ack_due_) return;
  if (quick_acks_ > 0) {
    --quick_acks_;
    ack_due_ = true;
  } else if (bytes_since_ack_ >= config_->batch_ack_bytes) {
    ack_due_ = true;
  } else if (bytes_since_ack_ >= full_segments_) {
    ack_at_ = std::min(ack_at_, now);  // at the end of this batch
  } else if (ack_at_ == kNever) {
    ack_at_ = now + config_->delayed_ack;
  }
}

void TcpReceiver::autotune(Instant now, const RttEstimator& rtt) {
  // Dynamic right-sizing: once per round trip, if the application read more than half
  // of the buffer, the window is what limits the peer: make room for four times what was
  // read in that round trip (at least double the buffer). A sender in slow start doubles
  // its flight every round trip, and the window is measured a round behind it: with only
  // twice the reading it kept such a sender window-limited for most of its slow start.
  // A slow reader never makes it grow, so its unread bytes close the window instead of
  // piling up; the limit is only a cap, the buffer holds what is unread.
  const size_t max = config_->receive_buffer_max;
  if (buffer_.limit() >= max || shift_ == 0 || !rtt.has_sample()) return;
  if (now - tune_at_ < rtt.min_rtt()) return;
  const uint64_t consumed = read_total_ - tune_read_;
  if (consumed * 2 > buffer_.limit()) {
    const size_t before = buffer_.limit();
    buffer_.set_limit(std::min<size_t>(max, std::max<size_t>(before * 2, consumed * 4)));
    // The peer is window-limited and about to send faster: ACK every segment while it
    // fills the new room (one per two MSS of growth, as a receiver's window ramps).
    grant_quick_acks(uint32_t((buffer_.limit() - before) / (2 * size_t(local_mss_))));
  }
  tune_read_ = read_total_;
  tune_at_ = now;
}

void TcpReceiver::on_fin_seen(Seq fin) {
  if (seq_lt(fin, rcv_nxt_ + window())) fin_seq_ = fin;
}

bool TcpReceiver::take_fin() {
  if (!fin_seq_ || fin_received_ || rcv_nxt_ != *fin_seq_) return false;
  rcv_nxt_ += 1;
  fin_received_ = true;
  ack_due_ = true;
  return true;
}

void TcpReceiver::on_ack_sent(Seq ack) {
  dsack_.reset();  // reported once
  last_ack_sent_ = ack;
  ack_at_ = kNever;
  ack_due_ = false;
  bytes_since_ack_ = 0;
}

uint32_t TcpReceiver::window_step() const {
  return uint32_t(std::min<size_t>(buffer_.limit() / 2, local_mss_));
}

uint16_t TcpReceiver::advertise() {
  // The right edge only moves right (RFC 9293 SHLD-14), in steps of at least
  // min(buffer/2, MSS) so the peer is never invited to send crumbs (3.8.6.2.2).
  const size_t space = std::min(buffer_.space(), size_t(65535) << shift_);
  const uint32_t window = uint32_t(space >> shift_ << shift_);
  if (seq_lt(rcv_adv_, rcv_nxt_)) rcv_adv_ = rcv_nxt_;
  const Seq edge = rcv_nxt_ + window;
  if (seq_gt(edge, rcv_adv_)) {
    if (seq_len(rcv_adv_, edge) >= window_step() || window == buffer_.limit()) rcv_adv_ = edge;
  }
  const uint32_t advertised = seq_len(rcv_nxt_, rcv_adv_);
  return uint16_t(std::min<uint32_t>(advertised >> shift_, 65535));
}

bool TcpReceiver::window_update_due() const {
  const uint32_t advertised = advertised_room();
  const uint32_t possible = uint32_t(std::min(buffer_.space(), size_t(65535) << shift_));
  return advertised < buffer_.limit() / 2 && possible >= advertised + window_step();
}

size_t TcpReceiver::sack_blocks(std::span<SackBlock> out) const {
  size_t n = 0;
  // RFC 2883: a duplicate is reported first, so the sender can tell that its
  // retransmission was not needed.
  if (dsack_ && !out.empty()) out[n++] = *dsack_;
  return n + ooo_.sack_blocks(rcv_nxt_, out.subspan(n));
}

size_t TcpReceiver::read(MutableBytes out) {
  const size_t n = buffer_.read(out);
  read_total_ += n;
  return n;
}

size_t TcpReceiver::footprint() const {
  return buffer_.capacity() + ooo_.range_count() * 3 * sizeof(uint64_t);
}

void TcpReceiver::shrink_if_empty() {
  if (!holds_unread()) {
    buffer_.shrink_to_fit();
    ooo_.shrink_to_fit();
  }
}

void TcpReceiver::discard() {
  buffer_.consume(buffer_.size());
  ooo_.clear();
  buffer_.shrink_to_fit();
  ooo_.shrink_to_fit();
}

}  // namespace burrow::net
