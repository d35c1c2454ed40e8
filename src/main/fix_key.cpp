#include "src/main/fix_key.hpp"

#include <cstdlib>
#include <optional>

#include "lib/base/base64.hpp"
#include "lib/base/log.hpp"

namespace burrow {
namespace {

// Unicode's White_Space characters.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 character that `s` starts with: the character and its length, or
// nothing when the bytes are not well-formed UTF-8.
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = uint8_t(s[0]);
  if (b0 < 0x80) return std::pair{char32_t(b0), size_t(1)};
  size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (len == 0 || b0 > 0xf4 || s.size() < len) return std::nullopt;
  char32_t c = b0 & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    auto b = uint8_t(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return std::pair{c, len};
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (auto r = decode_utf8(text)) {
    if (!is_space(r->first)) break;
    text.remove_prefix(r->second);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (uint8_t(text[start]) & 0xc0) == 0x80) --start;
    auto r = decode_utf8(text.substr(start));
    if (!r || start + r->second != text.size() || !is_space(r->first)) break;
    text.remove_suffix(r->second);
  }
  return text;
}

Result<std::string> key_to_hex(std::string_view text) {
  auto bytes = decode_base64(trim_space(text));
  if (!bytes) return std::unexpected(bytes.error());
  return encode_hex(*bytes);
}

std::string fixKey(std::string_view text) {
  auto hex = key_to_hex(text);
  if (!hex) {
    log_error("Error decoding base64:" + hex.error().text);
    std::exit(1);
  }
  return *hex;
}

}  // namespace burrow
