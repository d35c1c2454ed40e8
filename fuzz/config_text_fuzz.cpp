#include <cstdint>
#include <string_view>

#include "lib/wireguard/config_text.hpp"
#include "lib/wireguard/device_test_fixture.hpp"

// The configuration "set" text. The parse stops at the first bad line: the text up to
// that line parses to the same operations without an error, and the error is one of the
// protocol's two kinds. Then a device applies what was parsed, up and running, and reports
// the same error the parse found.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  burrow::wg::ParsedConfig parsed = burrow::wg::parse_set_text(text);
  if (parsed.error) {
    const std::string& e = parsed.error->text;
    if (e.rfind("IPC error -22: ", 0) != 0 && e.rfind("IPC error -71: ", 0) != 0) __builtin_trap();
    // The good lines come before the bad one, so cutting the text there keeps them all.
    size_t end = 0;
    for (size_t lines = 0; lines < parsed.ops.size(); ++lines) end = text.find('\n', end) + 1;
    burrow::wg::ParsedConfig prefix = burrow::wg::parse_set_text(text.substr(0, end));
    if (prefix.error || prefix.ops.size() != parsed.ops.size()) __builtin_trap();
  }

  burrow::wg::testing::RecordingLog log;
  burrow::SeededRandom random(1);
  burrow::wg::testing::FakeWall wall;
  burrow::wg::Device device(log, random, wall);
  const burrow::Instant now{};
  device.up(now);
  const burrow::Status applied = device.apply(parsed, now);
  if (applied.has_value() == parsed.error.has_value()) __builtin_trap();
  if (!applied && applied.error().text != parsed.error->text) __builtin_trap();
  (void)device.peers();
  return 0;
}
