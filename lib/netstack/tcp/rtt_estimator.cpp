#include "lib/netstack/tcp/rtt_estimator.hpp"

#include <algorithm>

namespace burrow::net {

void RttEstimator::on_sample(Duration rtt, uint32_t samples_per_rtt) {
  rtt = std::max(rtt, Duration{0});
  min_rtt_ = std::min(min_rtt_, rtt);
  if (!has_sample_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    has_sample_ = true;
  } else {
    // alpha = 1/8 and beta = 1/4, each divided by the samples expected per RTT.
    // RTTVAR is updated first, with the SRTT from before this sample (§2.3).
    const int64_t n = std::max<uint32_t>(samples_per_rtt, 1);
    const Duration err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ += (err - rttvar_) / (4 * n);
    srtt_ += (rtt - srtt_) / (8 * n);
  }
  base_rto_ = srtt_ + std::max(kGranularity, 4 * rttvar_);
  backoffs_ = 0;
}

void RttEstimator::on_timeout() {
  // Past 2^10 doublings of 200 ms the maximum is reached anyway; stop counting there
  // so the shift below cannot overflow.
  if (backoffs_ < 16) ++backoffs_;
}

void RttEstimator::on_handshake_retransmitted() {
  if (has_sample_) return;
  base_rto_ = kFallbackRto;
  backoffs_ = 0;
}

Duration RttEstimator::rto() const {
  Duration rto = std::clamp(base_rto_, kMinRto, kMaxRto);
  for (uint32_t i = 0; i < backoffs_ && rto < kMaxRto; ++i) rto *= 2;
  return std::min(rto, kMaxRto);
}

uint32_t timestamp_now(Instant now, uint32_t offset) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return uint32_t(ms.count()) + offset;
}

std::optional<Duration> rtt_from_echo(uint32_t ts_now, uint32_t tsecr) {
  const int32_t ms = int32_t(ts_now - tsecr);
  if (ms < 0) return std::nullopt;
  const Duration rtt = std::chrono::milliseconds(ms);
  if (rtt > RttEstimator::kMaxRto) return std::nullopt;
  return rtt;
}

}  // namespace burrow::net
