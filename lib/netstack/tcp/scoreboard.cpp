#include "lib/netstack/tcp/scoreboard.hpp"

#include <algorithm>

namespace burrow::net {

Scoreboard::Scoreboard(Seq iss_plus_one, uint32_t smss, bool sack_permitted)
    : snd_una_(iss_plus_one),
      high_data_(iss_plus_one),
      high_rxt_(iss_plus_one),
      lost_rxt_from_(iss_plus_one),
      lost_rxt_end_(iss_plus_one),
      recovery_point_(iss_plus_one),
      rescue_rxt_(iss_plus_one),
      sack_lost_end_(iss_plus_one),
      forced_lost_end_(iss_plus_one),
      smss_(smss),
      sack_(sack_permitted) {}

Scoreboard::Update Scoreboard::update(Seq snd_una, std::span<const SackBlock> blocks) {
  Update result;
  if (seq_gt(snd_una, snd_una_) && seq_le(snd_una, high_data_)) {
    result.acked = seq_len(snd_una_, snd_una);
    snd_una_ = snd_una;
    const uint32_t sacked_before = sacked_bytes_;
    drop_below(snd_una_);
    result.delivered = result.acked - (sacked_before - sacked_bytes_);
    // Keep every mark within the window: one left 2^31 bytes behind would compare as
    // ahead of SND.UNA once a long transfer wraps the sequence space.
    high_rxt_ = seq_max(high_rxt_, snd_una_);
    lost_rxt_from_ = seq_max(lost_rxt_from_, snd_una_);
    lost_rxt_end_ = seq_max(lost_rxt_end_, snd_una_);
    forced_lost_end_ = seq_max(forced_lost_end_, snd_una_);
    if (!in_recovery_) recovery_point_ = seq_max(recovery_point_, snd_una_);
    if (in_recovery_ && seq_ge(snd_una_, recovery_point_)) {
      in_recovery_ = false;
      result.recovery_ended = true;
      virtual_sacked_ = 0;
    } else if (in_recovery_ && !sack_) {
      // A partial ACK: the retransmission arrived and so did what the dupACKs stood
      // for, less one segment; the next hole is taken as lost (RFC 6582 §3.2 step 3).
      virtual_sacked_ -= std::min(virtual_sacked_, result.acked > smss_ ? result.acked - smss_ : 0);
      forced_lost_end_ = seq_max(forced_lost_end_, snd_una_ + std::min(smss_, flight_size()));
    } else {
      virtual_sacked_ = 0;
    }
    dupacks_ = 0;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const SackBlock& b = blocks[i];
    if (!seq_lt(b.left, b.right)) continue;
    // RFC 2883: a first block below the cumulative ACK, or inside the second block,
    // reports a duplicate, not new data.
    if (i == 0 &&
        (seq_le(b.right, snd_una) || (blocks.size() > 1 && seq_ge(b.left, blocks[1].left) &&
                                      seq_le(b.right, blocks[1].right)))) {
      result.dsack = true;
      if (seq_le(b.right, snd_una)) continue;
    }
    const Seq left = seq_max(b.left, snd_una_);
    const Seq right = seq_min(b.right, high_data_);
    if (seq_lt(left, right)) add_range(left, right, result);
  }
  result.delivered += result.newly_sacked;
  recompute_lost_end();
  return result;
}

void Scoreboard::add_range(Seq left, Seq right, Update& result) {
  size_t i = 0;
  while (i < ranges_.size() && seq_lt(ranges_[i].right, left)) ++i;
  size_t j = i;
  uint32_t overlap = 0;
  while (j < ranges_.size() && seq_le(ranges_[j].left, right)) {
    const Seq lo = seq_max(ranges_[j].left, left), hi = seq_min(ranges_[j].right, right);
    if (seq_lt(lo, hi)) overlap += seq_len(lo, hi);
    ++j;
  }
  const uint32_t added = seq_len(left, right) - overlap;
  result.newly_sacked += added;
  sacked_bytes_ += added;
  if (i == j) {
    if (ranges_.capacity() == 0) ranges_.reserve(kMaxRanges + 1);
    ranges_.insert(ranges_.begin() + long(i), SackBlock{left, right});
  } else {
    const SackBlock merged{seq_min(left, ranges_[i].left), seq_max(right, ranges_[j - 1].right)};
    ranges_.erase(ranges_.begin() + long(i) + 1, ranges_.begin() + long(j));
    ranges_[i] = merged;
  }
  // Bounded: forget the highest range. Its bytes look unSACKed, which at worst delays
  // loss detection a little; later ACKs report it again if it matters.
  if (ranges_.size() > kMaxRanges) {
    sacked_bytes_ -= seq_len(ranges_.back().left, ranges_.back().right);
    ranges_.pop_back();
  }
}

void Scoreboard::drop_below(Seq snd_una) {
  size_t gone = 0;
  while (gone < ranges_.size() && seq_le(ranges_[gone].right, snd_una)) {
    sacked_bytes_ -= seq_len(ranges_[gone].left, ranges_[gone].right);
    ++gone;
  }
  ranges_.erase(ranges_.begin(), ranges_.begin() + long(gone));
  if (!ranges_.empty() && seq_lt(ranges_.front().left, snd_una)) {
    sacked_bytes_ -= seq_len(ranges_.front().left, snd_una);
    ranges_.front().left = snd_una;
  }
}

// IsLost(s) holds when DupThresh ranges, or more than (DupThresh − 1)·SMSS bytes, are
// SACKed above s. Both counts only fall as s rises, so the lost bytes are exactly the
// unSACKed ones below one boundary: the left edge of the highest range at which,
// counting from the top, either count is first met.
void Scoreboard::recompute_lost_end() {
  sack_lost_end_ = snd_una_;
  uint32_t count = 0, bytes = 0;
  for (size_t k = ranges_.size(); k-- > 0;) {
    ++count;
    bytes += seq_len(ranges_[k].left, ranges_[k].right);
    if (count >= kDupThresh || bytes > (kDupThresh - 1) * smss_) {
      sack_lost_end_ = ranges_[k].left;
      return;
    }
  }
}

Seq Scoreboard::lost_end() const {
  const Seq end = count_rule_ ? seq_max(sack_lost_end_, forced_lost_end_) : forced_lost_end_;
  return seq_min(seq_max(end, snd_una_), high_data_);
}

void Scoreboard::on_duplicate_ack() {
  ++dupacks_;
  if (sack_) return;
  virtual_sacked_ = std::min(virtual_sacked_ + smss_, flight_size());
  if (dupacks_ >= kDupThresh) {
    forced_lost_end_ = seq_max(forced_lost_end_, snd_una_ + std::min(smss_, flight_size()));
  }
}

void Scoreboard::on_send(Seq snd_nxt) {
  if (seq_gt(snd_nxt, high_data_)) high_data_ = snd_nxt;
}

void Scoreboard::on_retransmit(const Segment& seg) {
  switch (seg.kind) {
    case Kind::rescue:
      rescue_rxt_ = recovery_point_;
      rescue_done_ = true;
      break;
    case Kind::lost:
    case Kind::hole:
      if (seq_in(seg.seq, lost_rxt_from_, lost_rxt_end_)) {
        lost_rxt_from_ = seg.seq + seg.len;
      } else {
        high_rxt_ = seq_max(high_rxt_, seg.seq + seg.len);
      }
      break;
    case Kind::fresh:
      on_send(seg.seq + seg.len);
      break;
  }
}

void Scoreboard::on_rto() {
  ranges_.clear();
  sacked_bytes_ = 0;
  in_recovery_ = false;
  recovery_point_ = high_data_;
  high_rxt_ = snd_una_;
  lost_rxt_from_ = lost_rxt_end_ = snd_una_;
  sack_lost_end_ = snd_una_;
  forced_lost_end_ = high_data_;
  dupacks_ = 0;
  virtual_sacked_ = 0;
  rescue_done_ = false;
}

void Scoreboard::mark_lost(Seq end) {
  if (seq_gt(end, snd_una_)) forced_lost_end_ = seq_max(forced_lost_end_, seq_min(end, high_data_));
}

void Scoreboard::mark_retransmissions_lost(Seq end) {
  end = seq_min(end, high_rxt_);
  if (!seq_gt(end, snd_una_)) return;
  // The scan that found them starts at SND.UNA and stops at the first retransmission
  // still in time, so none below `end` has been resent since.
  lost_rxt_from_ = snd_una_;
  lost_rxt_end_ = seq_max(lost_rxt_end_, end);
}

bool Scoreboard::should_enter_recovery() const {
  if (in_recovery_ || flight_size() == 0 || seq_lt(snd_una_, recovery_point_)) return false;
  return dupacks_ >= kDupThresh || is_lost(snd_una_);
}

void Scoreboard::enter_recovery() {
  in_recovery_ = true;
  recovery_point_ = high_data_;
  // HighRxt stays where it is: what a previous recovery (or RACK) resent, and is still
  // in flight, is not resent again at once.
  rescue_done_ = false;
  // The first unacknowledged segment is retransmitted at once (RFC 6675 §5 step 4.3).
  forced_lost_end_ = seq_max(forced_lost_end_, snd_una_ + std::min(smss_, flight_size()));
}

void Scoreboard::undo_recovery() {
  in_recovery_ = false;
  recovery_point_ = snd_una_;
  forced_lost_end_ = snd_una_;
  virtual_sacked_ = 0;
}

bool Scoreboard::is_sacked(Seq seq) const {
  for (const SackBlock& r : ranges_) {
    if (seq_lt(seq, r.left)) return false;
    if (seq_lt(seq, r.right)) return true;
  }
  return false;
}

bool Scoreboard::is_lost(Seq seq) const {
  return seq_in(seq, snd_una_, lost_end()) && !is_sacked(seq);
}

uint32_t Scoreboard::unsacked(Seq from, Seq to) const {
  if (!seq_lt(from, to)) return 0;
  uint32_t n = seq_len(from, to);
  for (const SackBlock& r : ranges_) {
    const Seq lo = seq_max(r.left, from), hi = seq_min(r.right, to);
    if (seq_lt(lo, hi)) n -= seq_len(lo, hi);
  }
  return n;
}

uint32_t Scoreboard::pipe() const {
  // SetPipe per byte: +1 if neither SACKed nor lost, +1 more if retransmitted, unless
  // that retransmission is lost too.
  const uint32_t pipe = unsacked(lost_end(), high_data_) + unsacked(snd_una_, high_rxt_) -
                        unsacked(lost_rxt_from_, lost_rxt_end_);
  return pipe - std::min(pipe, virtual_sacked_);
}

std::pair<Seq, Seq> Scoreboard::hole_at(Seq from) const {
  Seq cursor = from;
  for (const SackBlock& r : ranges_) {
    if (seq_le(r.right, cursor)) continue;
    if (seq_le(r.left, cursor)) {
      cursor = r.right;
      continue;
    }
    return {cursor, r.left};
  }
  return {cursor, high_data_};
}

std::optional<Scoreboard::Segment> Scoreboard::next_seg(bool has_new_data) const {
  // Before all else, a hole whose retransmission was lost.
  if (seq_lt(lost_rxt_from_, lost_rxt_end_)) {
    const auto [seq, end] = hole_at(lost_rxt_from_);
    if (seq_lt(seq, lost_rxt_end_)) {
      return Segment{Kind::lost, seq, std::min(smss_, seq_len(seq, seq_min(end, lost_rxt_end_)))};
    }
  }
  // The first unSACKed byte at or above HighRxt, and the end of its hole.
  const auto [cursor, hole_end] = hole_at(seq_max(snd_una_, high_rxt_));
  auto piece = [&](Kind kind, Seq end) {
    return Segment{kind, cursor, std::min(smss_, seq_len(cursor, end))};
  };
  // Rule 1: a lost hole not yet retransmitted.
  if (seq_lt(cursor, lost_end())) return piece(Kind::lost, seq_min(hole_end, lost_end()));
  // Rule 2: new data.
  if (has_new_data) return Segment{Kind::fresh, high_data_, smss_};
  // Rule 3: a hole below the highest SACKed byte, not yet retransmitted. Only in
  // recovery: outside it a hole is most likely data that is merely late.
  if (in_recovery_ && !ranges_.empty() && seq_lt(cursor, ranges_.back().left)) {
    return piece(Kind::hole, hole_end);
  }
  // Rule 4: once per recovery, the highest outstanding unSACKed segment.
  if (sack_ && in_recovery_ && (!rescue_done_ || seq_gt(snd_una_, rescue_rxt_))) {
    Seq end = high_data_, start = snd_una_;
    if (!ranges_.empty() && ranges_.back().right == high_data_) {
      end = ranges_.back().left;
      if (ranges_.size() > 1) start = ranges_[ranges_.size() - 2].right;
    } else if (!ranges_.empty()) {
      start = ranges_.back().right;
    }
    if (seq_lt(start, end)) {
      const uint32_t len = std::min(smss_, seq_len(start, end));
      return Segment{Kind::rescue, end - len, len};
    }
  }
  return std::nullopt;
}

void Scoreboard::shrink_to_fit() {
  if (ranges_.empty()) ranges_ = {};
}

}  // namespace burrow::net
