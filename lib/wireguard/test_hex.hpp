#pragma once

// Hex texts for the tables of test vectors.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.hpp"

namespace burrow::wg::testing {

// Spaces are skipped so vectors can be written in groups, as the RFCs print them.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) std::abort();  // A typo in a test table.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) std::abort();
  return out;
}

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view text) {
  std::vector<uint8_t> v = unhex(text);
  if (v.size() != N) std::abort();
  std::array<uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

inline std::string hex(Bytes b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

}  // namespace burrow::wg::testing
