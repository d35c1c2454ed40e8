#include "src/main/fix_key.hpp"

#include <gtest/gtest.h>

namespace burrow {
namespace {

constexpr std::string_view kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr std::string_view kHex =
    "c809f3e5317e9575c9b5ed78b638b7ce530dabe85ddab61422024180"
    "1ddf0669";

TEST(KeyToHex, ConvertsAndTrims) {
  struct Case {
    std::string text;
    std::string_view hex;
  };
  const Case cases[] = {
      {std::string(kKey), kHex},
      {std::string(kKey) + "\n", kHex},
      {"  \t" + std::string(kKey) + " \r\n", kHex},
      {std::string(kKey.substr(0, 20)) + "\n" + std::string(kKey.substr(20)), kHex},
      // U+00A0 and U+3000 around the key are white space too.
      {"\xc2\xa0" + std::string(kKey) + "\xe3\x80\x80", kHex},
      {"", ""},
      {" \n ", ""},
      {"AAECAwQFBgcICQoLDA0ODw==", "000102030405060708090a0b0c0d0e0f"},
  };
  for (const auto& c : cases) {
    auto got = key_to_hex(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    EXPECT_EQ(*got, c.hex);
  }
}

TEST(KeyToHex, ErrorOffsetsCountFromTheTrimmedText) {
  struct Case {
    std::string text;
    int offset;
  };
  const Case cases[] = {
      {std::string(kKey.substr(0, 43)), 40},
      {"  " + std::string(kKey.substr(0, 43)) + "\n", 40},
      {"yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", 7},
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBm_=", 42},
      {"yAnz5TF+lXXJ te14tji3zlMNq+hd2rYUIgJBgB3fBmk=", 12},
      // A character that is white space only at the ends stays inside.
      {"yAnz5TF+lXXJ\xc2\xa0te14tji3zlMNq+hd2rYUIgJBgB3fBmk=", 12},
  };
  for (const auto& c : cases) {
    auto got = key_to_hex(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text, "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(TrimSpace, StopsAtMalformedUtf8) {
  EXPECT_EQ(trim_space("\xc2 x \xc2"), "\xc2 x \xc2");
  EXPECT_EQ(trim_space("\xe2\x80\x83x\xe2\x80\xa8"), "x");  // em space, line separator
  EXPECT_EQ(trim_space("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // a byte-order mark is no space
}

}  // namespace
}  // namespace burrow
