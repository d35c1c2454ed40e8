#include "lib/wireguard/handshake_limits.hpp"

#include <algorithm>
#include <cstring>

namespace burrow::wg {

bool LoadMeter::count(Instant now) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (++in_window_ > kHandshakesPerSecond) loaded_until_ = now + std::chrono::seconds(1);
  return now < loaded_until_;
}

size_t SourceRateLimiter::KeyHash::operator()(const Key& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a * 0x9e3779b97f4a7c15ULL) ^ (b + 0x632be59bd9b4e019ULL);
  return size_t(h ^ (h >> 29));
}

bool SourceRateLimiter::allow(const IpAddress& source, Instant now) {
  Key key = source.bytes();
  if (source.is6()) std::fill(key.begin() + 8, key.end(), 0);  // the /64
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) forget_idle(now);
    if (buckets_.size() >= kMaxSources) return false;  // a flood from very many sources
    it = buckets_.emplace(key, Bucket{kBurst, now}).first;
  }
  Bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(kBurst, b.tokens + elapsed * kPerSecond);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// A bucket that has been idle long enough to be full again carries no information.
void SourceRateLimiter::forget_idle(Instant now) {
  const auto refill = std::chrono::duration<double>(kBurst / kPerSecond);
  std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last >= refill; });
}

}  // namespace burrow::wg
