#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// When each outstanding segment was sent: what RACK (rack.hpp) needs and the scoreboard
// does not keep. One record per segment, ascending by sequence number from SND.UNA;
// first sends happen in sequence order, so `first_sent` ascends too, which lets loss
// detection find the RACK boundary by binary search instead of a walk over the flight.
class SendLog {
 public:
  struct Record {
    Seq seq, end;
    Instant first_sent, last_sent;
    bool retransmitted = false;
    bool delivered = false;  // SACKed (already reported to RACK)
  };

  // New data [seq, end) went out at `now`.
  void on_send(Seq seq, Seq end, Instant now);
  // [seq, end) went out again: every record it touches counts as retransmitted.
  void on_retransmit(Seq seq, Seq end, Instant now);
  // Forgets what SND.UNA passed; calls `delivered(record)` for each record it drops that
  // no SACK had reported.
  template <class F>
  void trim(Seq snd_una, F&& delivered);
  // The records that the SACK block [left, right) newly covers, walked in from both of
  // its edges until a record already reported (a retransmission filling a hole in the
  // middle of a block is missed; the cumulative ACK reports it later).
  template <class F>
  void sacked(Seq left, Seq right, F&& delivered);

  // When the segments that a cumulative ACK of `ack` newly covers started their round
  // trip: the first send of the oldest one that no SACK reported yet. Nothing when one of
  // them was retransmitted, as the ACK may answer the copy (Karn's rule), or when none
  // is new to it. Call before trim().
  std::optional<Instant> rtt_start(Seq ack) const;

  size_t size() const { return records_.size() - head_; }
  const Record& operator[](size_t i) const { return records_[head_ + i]; }
  // The first record whose end lies above `seq`.
  size_t find(Seq seq) const;
  size_t capacity_bytes() const { return records_.capacity() * sizeof(Record); }
  void shrink_to_fit();

 private:
  std::vector<Record> records_;
  size_t head_ = 0;  // records before it are gone
};

template <class F>
void SendLog::trim(Seq snd_una, F&& delivered) {
  while (head_ < records_.size() && seq_le(records_[head_].end, snd_una)) {
    if (!records_[head_].delivered) delivered(records_[head_]);
    ++head_;
  }
  if (head_ == records_.size()) {
    records_.clear();
    head_ = 0;
  } else if (head_ > 1024 && head_ * 2 > records_.size()) {
    records_.erase(records_.begin(), records_.begin() + long(head_));
    head_ = 0;
  }
}

template <class F>
void SendLog::sacked(Seq left, Seq right, F&& delivered) {
  const size_t first = find(left);
  size_t i = first;
  for (; i < size() && seq_le((*this)[i].end, right) && seq_ge((*this)[i].seq, left); ++i) {
    Record& r = records_[head_ + i];
    if (r.delivered) break;
    r.delivered = true;
    delivered(r);
  }
  size_t j = find(right);  // the first record not wholly inside
  while (j > i) {
    Record& r = records_[head_ + --j];
    if (r.delivered || seq_lt(r.seq, left)) break;
    r.delivered = true;
    delivered(r);
  }
}

}  // namespace burrow::net
