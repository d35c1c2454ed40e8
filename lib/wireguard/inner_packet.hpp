#pragma once

#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"

namespace burrow::wg {

// The addresses and true length of an IP packet inside the tunnel, from its fixed header.
struct InnerHeader {
  IpAddress source;
  IpAddress destination;
  size_t length;  // the packet without the padding that follows it
};

// Nothing when the bytes are not a whole IPv4 or IPv6 header, or its length field claims
// more bytes than there are.
std::optional<InnerHeader> parse_inner(Bytes packet);

}  // namespace burrow::wg
