#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"

namespace burrow::wg {

// Whether the device is "under load": more handshake messages arrived in the last second
// than a healthy set of peers would ever send. The state holds for a second after.
class LoadMeter {
 public:
  static constexpr int kHandshakesPerSecond = 128;
  // Counts one handshake message and says whether the device is under load.
  bool count(Instant now);

 private:
  Instant window_start_{};
  int in_window_ = 0;
  Instant loaded_until_{};
};

// Under load, handshake messages with a valid cookie still pass at most 20 a second
// (burst 5) per source: an IPv4 address, or an IPv6 /64.
class SourceRateLimiter {
 public:
  static constexpr double kPerSecond = 20;
  static constexpr double kBurst = 5;
  static constexpr size_t kMaxSources = 4096;

  bool allow(const IpAddress& source, Instant now);

 private:
  struct Bucket {
    double tokens;
    Instant last;
  };
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  void forget_idle(Instant now);

  std::unordered_map<Key, Bucket, KeyHash> buckets_;
};

}  // namespace burrow::wg
