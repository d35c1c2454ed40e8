#include <cstdint>
#include <string_view>

#include "lib/base/base64.hpp"

// Decoding never reads past the text and a reported offset always lies inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = burrow::decode_base64(text);
  if (!got) {
    auto offset = std::stoul(got.error().text.substr(got.error().text.rfind(' ') + 1));
    if (offset > size) __builtin_trap();
  } else if (got->size() > size) {
    __builtin_trap();
  }
  return 0;
}
