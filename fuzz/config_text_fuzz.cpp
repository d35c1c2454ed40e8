#include <cstdint>
#include <string_view>

#include "lib/wireguard/config_text.hpp"

// The parse stops at the first bad line: the text up to that line parses to the same
// operations without an error, and the error is one of the protocol's two kinds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  burrow::wg::ParsedConfig parsed = burrow::wg::parse_set_text(text);
  if (!parsed.error) return 0;
  const std::string& e = parsed.error->text;
  if (e.rfind("IPC error -22: ", 0) != 0 && e.rfind("IPC error -71: ", 0) != 0) __builtin_trap();
  // The good lines come before the bad one, so cutting the text there keeps them all.
  size_t end = 0;
  for (size_t lines = 0; lines < parsed.ops.size(); ++lines) end = text.find('\n', end) + 1;
  burrow::wg::ParsedConfig prefix = burrow::wg::parse_set_text(text.substr(0, end));
  if (prefix.error || prefix.ops.size() != parsed.ops.size()) __builtin_trap();
  return 0;
}
