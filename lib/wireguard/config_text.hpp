#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ip_address.hpp"
#include "lib/wireguard/config.hpp"

namespace burrow::wg {

// Error numbers of the configuration protocol, negated POSIX errno values as the protocol
// reports them.
inline constexpr int kIpcInvalid = -22;   // EINVAL: a bad value or an unknown key
inline constexpr int kIpcProtocol = -71;  // EPROTO: a line that is not "key=value"

// Parses the "key=value" lines of a configuration "set" text, in order. Device keys come
// first; each "public_key" line opens a peer section for the keys after it. An empty line
// ends the text. Parsing stops at the first bad line, whose error ("IPC error -22: ...")
// is returned beside the operations of the lines before it.
ParsedConfig parse_set_text(std::string_view text);

// What a "get" reports about one peer.
struct PeerSnapshot {
  PublicKey public_key{};
  std::optional<PresharedKey> preshared_key;
  std::optional<AddrPort> endpoint;
  // Wall-clock time of the last completed handshake; absent if none completed yet.
  std::optional<std::chrono::system_clock::time_point> last_handshake;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive = 0;
  std::vector<IpPrefix> allowed_ips;
};

// What a "get" reports about the device.
struct DeviceSnapshot {
  std::optional<PrivateKey> private_key;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<PeerSnapshot> peers;
};

// Whether a "get" text shows the private and preshared keys. The protocol's own form shows
// them; text meant for a log or a test failure message must not.
enum class Secrets { shown, hidden };

// The "key=value" lines of the configuration "get" form, in the protocol's order, without
// the "errno=" trailer of the socket exchange.
std::string format_get_text(const DeviceSnapshot& device, Secrets secrets);

// A text in double quotes, with quotes, backslashes and bytes outside printable ASCII
// escaped, so that any line can be shown in a message unambiguously.
std::string quote(std::string_view text);

}  // namespace burrow::wg
