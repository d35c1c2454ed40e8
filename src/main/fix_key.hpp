#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace burrow {

// A WireGuard key as the user writes it (base64, white space around it allowed) turned
// into the hex form the device configuration takes. The length is not checked here.
Result<std::string> key_to_hex(std::string_view text);

// key_to_hex, ending the process with status 1 after logging
// "Error decoding base64:<reason>" when the text is not base64.
std::string fixKey(std::string_view text);

// The text without the white space (ASCII and Unicode) at either end.
std::string_view trim_space(std::string_view text);

}  // namespace burrow
