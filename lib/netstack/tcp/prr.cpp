#include "lib/netstack/tcp/prr.hpp"

#include <algorithm>

namespace burrow::net {

void Prr::start(uint32_t recover_fs, uint32_t ssthresh, uint32_t mss) {
  delivered_ = 0;
  out_ = 0;
  recover_fs_ = std::max<uint32_t>(recover_fs, 1);
  ssthresh_ = ssthresh;
  mss_ = mss;
  quota_ = 0;
}

uint32_t Prr::on_ack(uint32_t delivered, uint32_t pipe) {
  delivered_ += delivered;
  int64_t sndcnt;
  if (pipe > ssthresh_) {
    // Proportional part: the share of ssthresh that the data delivered so far earns.
    const uint64_t earned = (delivered_ * ssthresh_ + recover_fs_ - 1) / recover_fs_;
    sndcnt = int64_t(earned) - int64_t(out_);
  } else {
    // Slow-start reduction bound: catch up toward ssthresh, at most what was delivered
    // (or what this ACK delivered) plus one segment.
    const int64_t limit = std::max<int64_t>(int64_t(delivered_) - int64_t(out_), delivered) + mss_;
    sndcnt = std::min<int64_t>(int64_t(ssthresh_) - pipe, limit);
  }
  sndcnt = std::max<int64_t>(sndcnt, 0);
  // The fast retransmission itself must go out on the ACK that starts recovery.
  if (out_ == 0) sndcnt = std::max<int64_t>(sndcnt, mss_);
  quota_ = uint32_t(sndcnt);
  return quota_;
}

void Prr::on_sent(uint32_t bytes) {
  out_ += bytes;
  quota_ -= std::min(quota_, bytes);
}

}  // namespace burrow::net
