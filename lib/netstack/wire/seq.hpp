#pragma once

#include <cstdint>

namespace burrow::net {

// A TCP sequence number. Sequence space is a circle of 2^32 values (RFC 9293 §3.4), so
// two numbers compare by their signed 32-bit distance, valid while they are less than
// 2^31 apart, which every TCP window is. There are deliberately no <, >, <= operators:
// modular order is not a total order (it breaks sorted containers), so comparisons are
// spelled seq_lt / seq_le / seq_gt / seq_ge and stand out when read.
struct Seq {
  uint32_t value = 0;

  constexpr Seq() = default;
  constexpr explicit Seq(uint32_t v) : value(v) {}

  constexpr Seq& operator+=(uint32_t n) {
    value += n;
    return *this;
  }
  constexpr Seq& operator-=(uint32_t n) {
    value -= n;
    return *this;
  }
  friend constexpr Seq operator+(Seq s, uint32_t n) { return Seq(s.value + n); }
  friend constexpr Seq operator-(Seq s, uint32_t n) { return Seq(s.value - n); }
  friend constexpr bool operator==(Seq, Seq) = default;
};

// a - b as a signed distance: positive when a is after b.
constexpr int32_t seq_diff(Seq a, Seq b) {
  return int32_t(a.value - b.value);
}
// b - a as an unsigned count, for a known to be at or before b (the length of [a, b)).
constexpr uint32_t seq_len(Seq a, Seq b) {
  return b.value - a.value;
}
constexpr Seq add(Seq s, uint32_t n) {
  return s + n;
}

constexpr bool seq_lt(Seq a, Seq b) {
  return seq_diff(a, b) < 0;
}
constexpr bool seq_le(Seq a, Seq b) {
  return seq_diff(a, b) <= 0;
}
constexpr bool seq_gt(Seq a, Seq b) {
  return seq_diff(a, b) > 0;
}
constexpr bool seq_ge(Seq a, Seq b) {
  return seq_diff(a, b) >= 0;
}
constexpr Seq seq_max(Seq a, Seq b) {
  return seq_ge(a, b) ? a : b;
}
constexpr Seq seq_min(Seq a, Seq b) {
  return seq_le(a, b) ? a : b;
}
// lo <= s < hi, in modular order (the usual window test).
constexpr bool seq_in(Seq s, Seq lo, Seq hi) {
  return seq_le(lo, s) && seq_lt(s, hi);
}

// One SACK block as on the wire (RFC 2018 §3): the bytes [left, right).
struct SackBlock {
  Seq left;
  Seq right;
  friend constexpr bool operator==(const SackBlock&, const SackBlock&) = default;
};

// At most 4 blocks fit the 40 bytes of option space; 3 next to the timestamp option.
inline constexpr int kMaxSackBlocks = 4;

}  // namespace burrow::net
