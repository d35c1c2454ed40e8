#include "lib/base/base64.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

namespace burrow {
namespace {

struct Case {
  std::string_view text;
  std::string_view hex;   // expected on success
  int error_offset = -1;  // expected on failure
};

class Base64 : public testing::TestWithParam<Case> {};

TEST_P(Base64, DecodesOrReportsTheOffset) {
  const Case& c = GetParam();
  auto got = decode_base64(c.text);
  if (c.error_offset < 0) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(encode_hex(*got), c.hex);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "illegal base64 data at input byte " + std::to_string(c.error_offset));
  }
}

// The text names its case: letters and digits as they are, the rest spelt out.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  static const std::map<char, std::string> kSpelt = {{'=', "Pad"},   {'\n', "Lf"},
                                                     {'\r', "Cr"},   {' ', "Space"},
                                                     {'-', "Minus"}, {'_', "Underscore"}};
  std::string name = info.param.text.empty() ? "Empty" : "";
  for (char c : info.param.text) {
    auto spelt = kSpelt.find(c);
    name += std::isalnum(uint8_t(c)) ? std::string(1, c)
            : spelt != kSpelt.end()  ? spelt->second
                                     : "NonAscii";
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64,
    testing::Values(
        Case{"", ""}, Case{"QQ==", "41"}, Case{"QUI=", "4142"}, Case{"QUJD", "414243"},
        Case{"QUJDRA==", "41424344"},
        // Unused low bits of the last character may be set.
        Case{"QR==", "41"}, Case{"QUJ=", "4142"},
        // Line breaks are skipped anywhere, between groups and inside them.
        Case{"QU\nJD\r\nRA==\n", "41424344"}, Case{"\nQUJD", "414243"}, Case{"QQ=\n=", "41"},
        // Characters outside the alphabet, URL-safe ones among them.
        Case{"QU-D", "", 2}, Case{"QUJ_", "", 3}, Case{"QU D", "", 2}, Case{"QUJD\xc3\xa9", "", 4},
        // Padding in the first or second place of a group.
        Case{"=QUJ", "", 0}, Case{"Q===", "", 1}, Case{"QUJD=", "", 4},
        // The text ends inside a group.
        Case{"Q", "", 0}, Case{"QUJDQQ", "", 4}, Case{"QUJDQUI", "", 4}, Case{"QU\nJ", "", 1},
        // A lone "=" after two characters, and characters after the padding.
        Case{"QQ=", "", 3}, Case{"QQ=A", "", 2}, Case{"QQ==QQ==", "", 4}, Case{"QUI=\nx", "", 5}),
    case_name);

TEST(Hex, WritesLowercaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(encode_hex(bytes), "000fa0ff");
  EXPECT_EQ(encode_hex({}), "");
}

}  // namespace
}  // namespace burrow
