#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace burrow {

// Decodes standard padded base64 (RFC 4648, section 4). Line feeds and carriage returns
// are skipped wherever they stand; unused low bits of the last character may be set. On
// failure the error reads "illegal base64 data at input byte N", N being the offset into
// `text` where it stops being valid base64.
Result<std::vector<uint8_t>> decode_base64(std::string_view text);

// Each byte as two lowercase hex digits, high half first.
std::string encode_hex(std::span<const uint8_t> bytes);

}  // namespace burrow
