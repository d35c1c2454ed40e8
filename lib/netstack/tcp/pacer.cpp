#include "lib/netstack/tcp/pacer.hpp"

#include <algorithm>

namespace burrow::net {
namespace {

constexpr int kSlowStartPercent = 200;
constexpr int kAvoidancePercent = 120;
constexpr uint32_t kMinBurstSegments = 10;  // an initial window (RFC 6928)
constexpr uint32_t kMaxBurstBytes = 64 * 1024;
constexpr double kBurstSeconds = 0.001;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void Pacer::set_rate(uint32_t cwnd, uint32_t ssthresh, Duration srtt, uint32_t mss, Instant now) {
  const bool was_paced = bytes_per_second_ > 0;
  const double left = tokens_at(now);  // what the old rate filled up to now
  filled_at_ = now;
  if (srtt <= Duration::zero()) {
    bytes_per_second_ = 0;
    return;
  }
  const int percent = cwnd < ssthresh / 2 ? kSlowStartPercent : kAvoidancePercent;
  bytes_per_second_ = double(cwnd) * percent / 100 / seconds(srtt);
  const uint32_t floor = std::min(kMinBurstSegments * mss, kMaxBurstBytes);
  burst_bytes_ =
      uint32_t(std::clamp<double>(bytes_per_second_ * kBurstSeconds, floor, kMaxBurstBytes));
  mss_ = std::min(mss, burst_bytes_);
  // Pacing starts with a full bucket; a new rate keeps what was banked, up to its burst.
  tokens_ = was_paced ? std::min(left, full()) : full();
}

double Pacer::tokens_at(Instant now) const {
  if (bytes_per_second_ == 0) return tokens_;
  const double filled = tokens_ + seconds(now - filled_at_) * bytes_per_second_;
  return std::min(filled, full());
}

Instant Pacer::next_send() const {
  if (bytes_per_second_ == 0 || tokens_ >= 0) return filled_at_;
  // Rounded up, so that the bucket is not empty any more at that time.
  return filled_at_ +
         std::chrono::ceil<Duration>(std::chrono::duration<double>(-tokens_ / bytes_per_second_));
}

void Pacer::on_sent(uint32_t bytes, Instant now) {
  if (bytes_per_second_ == 0) return;
  tokens_ = tokens_at(now) - bytes;
  filled_at_ = now;
}

}  // namespace burrow::net
