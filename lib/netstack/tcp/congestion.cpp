#include "lib/netstack/tcp/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace burrow::net {
namespace {

// A ceiling far above any window this stack can use, so sums cannot overflow.
constexpr uint64_t kMaxCwnd = uint64_t(1) << 30;

uint32_t capped(uint64_t bytes) {
  return uint32_t(std::min(bytes, kMaxCwnd));
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// HyStart++ constants, RFC 9406 §4.3.
constexpr Duration kMinRttThresh = std::chrono::milliseconds(4);
constexpr Duration kMaxRttThresh = std::chrono::milliseconds(16);
constexpr int kMinRttDivisor = 8;
constexpr uint32_t kNRttSample = 8;
constexpr uint32_t kCssGrowthDivisor = 4;
constexpr uint32_t kCssRounds = 5;

}  // namespace

// ---- common -------------------------------------------------------------------------

CongestionControl::CongestionControl(uint32_t mss) : mss_(mss), cwnd_(initial_window(mss)) {}

uint32_t CongestionControl::initial_window(uint32_t mss) {
  return std::min(10 * mss, std::max(2 * mss, 14600u));
}

void CongestionControl::set_mss(uint32_t mss) {
  if (mss == 0 || mss == mss_) return;
  auto rescale = [&](uint32_t w) { return capped(uint64_t(w) * mss / mss_); };
  cwnd_ = std::max(rescale(cwnd_), mss);
  if (ssthresh_ != UINT32_MAX) ssthresh_ = std::max(rescale(ssthresh_), 2 * mss);
  mss_ = mss;
}

uint32_t CongestionControl::slow_start(uint32_t bytes_acked) {
  if (uint64_t(cwnd_) + bytes_acked <= ssthresh_) {
    cwnd_ = capped(uint64_t(cwnd_) + bytes_acked);
    return 0;
  }
  const uint32_t used = ssthresh_ - cwnd_;
  cwnd_ = ssthresh_;
  return bytes_acked - used;
}

uint32_t CongestionControl::reduced(uint32_t flight_size, double factor) const {
  return std::max(uint32_t(std::min(flight_size, cwnd_) * factor), 2 * mss_);
}

void CongestionControl::on_recovery_exit(Instant) {
  // Recovery sends by pipe against a cwnd of ssthresh (RFC 6675 §5); it leaves there.
  if (ssthresh_ != UINT32_MAX) cwnd_ = ssthresh_;
}

void CongestionControl::on_spurious_reduction(Instant) {
  if (prior_cwnd_ == 0) return;
  cwnd_ = std::max(cwnd_, prior_cwnd_);
  ssthresh_ = prior_ssthresh_;
  prior_cwnd_ = 0;
}

void CongestionControl::on_idle_restart(Instant) {
  // Remember most of the window in ssthresh so slow start climbs back quickly
  // (the cwnd-validation rule of RFC 2861, kept by RFC 7661).
  ssthresh_ = std::max(ssthresh_, uint32_t(uint64_t(cwnd_) * 3 / 4));
  cwnd_ = std::min(cwnd_, initial_window(mss_));
}

std::unique_ptr<CongestionControl> make_congestion_control(CongestionAlgorithm algorithm,
                                                           uint32_t mss) {
  switch (algorithm) {
    case CongestionAlgorithm::new_reno:
      return std::make_unique<NewReno>(mss);
    case CongestionAlgorithm::cubic:
      break;
  }
  return std::make_unique<Cubic>(mss);
}

// ---- NewReno ------------------------------------------------------------------------

void NewReno::on_ack(const AckSample& ack) {
  if (ack.in_recovery || ack.app_limited) return;
  uint32_t bytes = ack.bytes_acked;
  if (in_slow_start()) {
    bytes = slow_start(bytes);
    if (bytes == 0) return;
  }
  // One SMSS per cwnd of acknowledged bytes (RFC 5681 §3.1, byte counting).
  avoidance_bytes_ += bytes;
  while (avoidance_bytes_ >= cwnd_) {
    avoidance_bytes_ -= cwnd_;
    cwnd_ = capped(uint64_t(cwnd_) + mss_);
  }
}

void NewReno::on_congestion_event(Instant, uint32_t flight_size) {
  prior_cwnd_ = cwnd_;
  prior_ssthresh_ = ssthresh_;
  ssthresh_ = reduced(flight_size, 0.5);
  cwnd_ = ssthresh_;
  avoidance_bytes_ = 0;
}

void NewReno::on_rto(Instant, uint32_t flight_size) {
  prior_cwnd_ = cwnd_;
  prior_ssthresh_ = ssthresh_;
  ssthresh_ = reduced(flight_size, 0.5);
  cwnd_ = mss_;  // the loss window, RFC 5681 eq. (4)
  avoidance_bytes_ = 0;
}

// ---- CUBIC --------------------------------------------------------------------------

double Cubic::w_cubic(double t) const {
  const double d = t - k_;
  return kC * d * d * d + w_max_;
}

void Cubic::on_ack(const AckSample& ack) {
  if (ack.in_recovery || ack.app_limited) return;
  uint32_t bytes = ack.bytes_acked;
  if (in_slow_start()) {
    bytes = slow_start_step(ack);
    if (bytes == 0) return;
  }
  avoidance(ack, bytes);
}

uint32_t Cubic::slow_start_step(const AckSample& ack) {
  if (hs_.done) return slow_start(ack.bytes_acked);
  return hystart_slow_start(ack);
}

// RFC 9406 §4.2: per round (a window of data), compare the smallest RTT with the last
// round's; a rise beyond the threshold moves to conservative slow start, and a few
// rounds there without the RTT falling back end slow start.
uint32_t Cubic::hystart_slow_start(const AckSample& ack) {
  if (!hs_.round_open || seq_ge(ack.snd_una, hs_.window_end)) {
    if (hs_.in_css && hs_.round_open && ++hs_.css_rounds >= kCssRounds) {
      ssthresh_ = cwnd_;
      cwnd_prior_ = double(cwnd_) / mss_;
      hs_.done = true;
      hs_.in_css = false;
      return ack.bytes_acked;  // this ACK already counts in avoidance
    }
    hs_.last_round_min = hs_.current_round_min;
    hs_.current_round_min = Duration::max();
    hs_.samples = 0;
    hs_.window_end = ack.snd_nxt;
    hs_.round_open = true;
  }
  if (ack.has_rtt_sample) {
    hs_.current_round_min = std::min(hs_.current_round_min, ack.rtt_sample);
    ++hs_.samples;
  }
  const bool measured = hs_.samples >= kNRttSample && hs_.current_round_min != Duration::max();
  if (!hs_.in_css) {
    if (measured && hs_.last_round_min != Duration::max()) {
      const Duration thresh =
          std::clamp(hs_.last_round_min / kMinRttDivisor, kMinRttThresh, kMaxRttThresh);
      if (hs_.current_round_min >= hs_.last_round_min + thresh) {
        hs_.in_css = true;
        hs_.css_baseline = hs_.current_round_min;
        hs_.css_rounds = 0;
      }
    }
    if (!hs_.in_css) return slow_start(ack.bytes_acked);
  } else if (measured && hs_.current_round_min < hs_.css_baseline) {
    // The RTT rise was passing: back to plain slow start.
    hs_.in_css = false;
    hs_.css_baseline = Duration::max();
    return slow_start(ack.bytes_acked);
  }
  // A quarter of slow start's growth, counted as slow_start() counts.
  cwnd_ = capped(std::min<uint64_t>(cwnd_ + ack.bytes_acked / kCssGrowthDivisor, ssthresh_));
  return 0;
}

void Cubic::start_epoch(Instant now) {
  epoch_started_ = true;
  epoch_start_ = now;
  const double cwnd_epoch = double(cwnd_) / mss_;
  // No congestion event yet (slow start left by HyStart++), or a timeout: the curve
  // starts flat at the current window (RFC 9438 §4.8, §4.10).
  if (w_max_ <= 0 || reset_w_max_ || w_max_ < cwnd_epoch) {
    w_max_ = cwnd_epoch;
    k_ = 0;
  } else {
    k_ = std::cbrt((w_max_ - cwnd_epoch) / kC);
  }
  if (cwnd_prior_ <= 0) cwnd_prior_ = cwnd_epoch;
  w_est_ = cwnd_epoch;
  reset_w_max_ = false;
  carry_bytes_ = 0;
}

void Cubic::avoidance(const AckSample& ack, uint32_t bytes) {
  if (!epoch_started_) start_epoch(ack.now);
  const double w = double(cwnd_) / mss_;
  const double segments = double(bytes) / mss_;
  const double t = seconds(ack.now - epoch_start_);

  // The Reno-friendly estimate (§4.3): Reno's average growth at beta 0.7, then one
  // segment per window once it has regained the window of the last loss.
  const double alpha = w_est_ >= cwnd_prior_ ? 1.0 : 3 * (1 - kBeta) / (1 + kBeta);
  w_est_ += alpha * segments / w;

  double next;
  if (w_cubic(t) < w_est_) {
    next = std::max(w, w_est_);
  } else {
    // Concave or convex region (§4.4, §4.5): aim at where the curve is one RTT ahead,
    // but never more than 1.5 times the window.
    const double target = std::clamp(w_cubic(t + seconds(ack.srtt)), w, 1.5 * w);
    next = w + (target - w) / w * segments;
  }
  const double grow = (next - w) * mss_ + carry_bytes_;
  const double whole = std::floor(grow);
  carry_bytes_ = grow - whole;
  cwnd_ = capped(uint64_t(cwnd_) + uint64_t(std::max(whole, 0.0)));
}

void Cubic::on_congestion_event(Instant, uint32_t flight_size) {
  hs_.done = true;
  hs_.in_css = false;
  prior_cwnd_ = cwnd_;
  prior_ssthresh_ = ssthresh_;
  prior_w_max_ = w_max_;
  const double w = double(cwnd_) / mss_;
  cwnd_prior_ = w;
  // Fast convergence (§4.7): a loss below the last maximum means the path is shared
  // by more flows now; give up some extra room for them.
  w_max_ = w < w_max_ ? w * (1 + kBeta) / 2 : w;
  ssthresh_ = reduced(flight_size, kBeta);
  cwnd_ = ssthresh_;
  epoch_started_ = false;
}

void Cubic::on_recovery_exit(Instant now) {
  CongestionControl::on_recovery_exit(now);
  epoch_started_ = false;
}

void Cubic::on_rto(Instant, uint32_t flight_size) {
  hs_.done = true;
  hs_.in_css = false;
  prior_cwnd_ = cwnd_;
  prior_ssthresh_ = ssthresh_;
  prior_w_max_ = w_max_;
  cwnd_prior_ = double(cwnd_) / mss_;
  ssthresh_ = reduced(flight_size, kBeta);
  cwnd_ = mss_;
  reset_w_max_ = true;
  epoch_started_ = false;
}

void Cubic::on_spurious_reduction(Instant now) {
  if (prior_cwnd_ == 0) return;
  CongestionControl::on_spurious_reduction(now);
  w_max_ = prior_w_max_;
  reset_w_max_ = false;
  epoch_started_ = false;
}

void Cubic::on_idle_restart(Instant now) {
  CongestionControl::on_idle_restart(now);
  epoch_started_ = false;
}

}  // namespace burrow::net
