#include <cstdint>
#include <string_view>

#include "lib/base/ip_address.hpp"

// Whatever parses formats back to a text that parses to the same value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ap = burrow::parse_addr_port(text)) {
    auto again = burrow::parse_addr_port(burrow::format_addr_port(*ap));
    if (!ap->addr.is_unspecified() && (!again || *again != *ap)) __builtin_trap();
  }
  if (auto p = burrow::parse_prefix(text)) {
    auto again = burrow::parse_prefix(p->to_string());
    if (!again || *again != *p) __builtin_trap();
  }
  return 0;
}
