#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "src/probe/echo_message.hpp"

// An ICMP message from the tunnel, as the start-up probe reads the reply to its echo
// request. What must hold: an echo message's fields read back into the same bytes, and
// its record text can always be made.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = burrow::parse_icmp_message({data, size});
  if (!message) return 0;
  (void)burrow::record_text(*message);
  if (auto* echo = std::get_if<burrow::EchoBody>(&message->body)) {
    (void)burrow::record_text(*echo);
    const std::vector<uint8_t> again = burrow::echo_request_bytes(*echo);
    if (again.size() != size || !std::equal(again.begin() + 4, again.end(), data + 4)) {
      __builtin_trap();
    }
  }
  return 0;
}
