#include "src/probe/duration_text.hpp"

#include <cstdint>

namespace burrow {
namespace {

// `value` in units of 10^decimals, written with its fraction and without trailing zeros.
std::string fixed(uint64_t value, int decimals) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  fraction.insert(0, size_t(decimals) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The magnitude of the most negative count still fits an unsigned 64-bit value.
  uint64_t n = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (n < 1'000) return sign + std::to_string(n) + "ns";
  if (n < 1'000'000) return sign + fixed(n, 3) + "\u00b5s";
  if (n < 1'000'000'000) return sign + fixed(n, 6) + "ms";
  constexpr uint64_t kMinute = 60'000'000'000, kHour = 60 * kMinute;
  std::string text = sign;
  if (n >= kHour) text += std::to_string(n / kHour) + "h";
  if (n >= kMinute) text += std::to_string(n % kHour / kMinute) + "m";
  return text + fixed(n % kMinute, 9) + "s";
}

}  // namespace burrow
