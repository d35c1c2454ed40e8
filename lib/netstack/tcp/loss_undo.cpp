#include "lib/netstack/tcp/loss_undo.hpp"

#include <algorithm>

namespace burrow::net {

void LossUndo::start() {
  *this = LossUndo{};
  active_ = true;
  eifel_ = Eifel::waiting_for_retransmission;
}

void LossUndo::on_retransmit(Seq seq, uint32_t len, std::optional<uint32_t> tsval,
                             bool first_time) {
  if (!active_ || len == 0) return;
  if (eifel_ == Eifel::waiting_for_retransmission) {
    eifel_ = tsval && first_time ? Eifel::pending : Eifel::decided;
    first_tsval_ = tsval.value_or(0);
    first_end_ = seq + len;
  }
  retransmitted_ += len;
  const Seq end = seq + len;
  for (size_t i = 0; i < range_count_; ++i) {
    if (ranges_[i].right == seq) {  // holes are resent in order: most extend the last
      ranges_[i].right = end;
      return;
    }
  }
  if (range_count_ == kMaxRanges) {
    too_many_ranges_ = true;
    return;
  }
  ranges_[range_count_++] = SackBlock{seq, end};
}

bool LossUndo::on_ack(Seq ack, std::optional<uint32_t> echo, std::optional<SackBlock> duplicate) {
  if (!active_) return false;
  const bool spurious = eifel(ack, echo) || (duplicate && all_duplicated(*duplicate));
  if (spurious) active_ = false;
  return spurious;
}

bool LossUndo::eifel(Seq ack, std::optional<uint32_t> echo) {
  if (eifel_ != Eifel::pending || !seq_ge(ack, first_end_)) return false;
  eifel_ = Eifel::decided;
  // TSecr 0 carries no echo (RFC 7323 §3.2); timestamps compare modulo 2^32.
  return echo && *echo != 0 && seq_lt(Seq(*echo), Seq(first_tsval_));
}

bool LossUndo::all_duplicated(SackBlock duplicate) {
  if (too_many_ranges_) return false;
  // One report stands for one extra copy, even where the recovery resent those bytes
  // twice (the ranges then overlap): it counts once.
  uint32_t most = 0;
  for (size_t i = 0; i < range_count_; ++i) {
    const Seq left = seq_max(duplicate.left, ranges_[i].left);
    const Seq right = seq_min(duplicate.right, ranges_[i].right);
    if (seq_lt(left, right)) most = std::max(most, seq_len(left, right));
  }
  duplicated_ += most;
  return retransmitted_ > 0 && duplicated_ >= retransmitted_;
}

}  // namespace burrow::net
