#include "lib/netstack/tcp/send_log.hpp"

#include <algorithm>

namespace burrow::net {

void SendLog::on_send(Seq seq, Seq end, Instant now) {
  records_.push_back(Record{seq, end, now, now});
}

void SendLog::on_retransmit(Seq seq, Seq end, Instant now) {
  for (size_t i = find(seq); i < size() && seq_lt((*this)[i].seq, end); ++i) {
    Record& r = records_[head_ + i];
    r.last_sent = now;
    r.retransmitted = true;
  }
}

std::optional<Instant> SendLog::rtt_start(Seq ack) const {
  std::optional<Instant> start;
  for (size_t i = 0; i < size() && seq_le((*this)[i].end, ack); ++i) {
    const Record& r = (*this)[i];
    if (r.retransmitted) return std::nullopt;
    if (!r.delivered && !start) start = r.first_sent;
  }
  return start;
}

size_t SendLog::find(Seq seq) const {
  const auto begin = records_.begin() + long(head_);
  return size_t(std::partition_point(begin, records_.end(),
                                     [&](const Record& r) { return seq_le(r.end, seq); }) -
                begin);
}

void SendLog::shrink_to_fit() {
  if (size() == 0) std::vector<Record>().swap(records_);  // "= {}" would keep the capacity
}

}  // namespace burrow::net
