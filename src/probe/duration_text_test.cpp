#include "src/probe/duration_text.hpp"

#include <gtest/gtest.h>

namespace burrow {
namespace {

TEST(DurationText, EveryUnitAndTheCutDecimals) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {12'500, "12.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {23'456'789, "23.456789ms"},
      {23'456'789'9 / 10, "23.456789ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {123'500'000'000, "2m3.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace burrow
