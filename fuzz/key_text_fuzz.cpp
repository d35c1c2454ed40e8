#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/base64.hpp"
#include "src/main/fix_key.hpp"

// A key as the user writes it on the command line: base64 with white space (ASCII or
// Unicode, well-formed UTF-8 or not) around it. What must hold: trimming only removes
// from the ends and a second trim removes nothing more; a key that is accepted is the
// lowercase hex of the trimmed text's bytes; a refusal names an offset inside that text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = burrow::trim_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) {
    __builtin_trap();
  }
  if (burrow::trim_space(trimmed) != trimmed) __builtin_trap();

  auto hex = burrow::key_to_hex(text);
  auto bytes = burrow::decode_base64(trimmed);
  if (hex.has_value() != bytes.has_value()) __builtin_trap();
  if (hex) {
    if (*hex != burrow::encode_hex(*bytes)) __builtin_trap();
    for (char c : *hex) {
      if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) __builtin_trap();
    }
    return 0;
  }
  const std::string& why = hex.error().text;
  const std::string_view prefix = "illegal base64 data at input byte ";
  if (!why.starts_with(prefix)) __builtin_trap();
  if (std::stoul(why.substr(prefix.size())) > trimmed.size()) __builtin_trap();
  return 0;
}
