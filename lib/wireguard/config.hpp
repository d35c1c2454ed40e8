#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/secret.hpp"

namespace burrow::wg {

using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = Secret<32>;
using PresharedKey = Secret<32>;

// One line of the configuration "set" text, parsed. Lines that follow a PeerSelect apply
// to that peer until the next PeerSelect. The device applies them in order.
namespace op {
struct PrivateKey {
  wg::PrivateKey key;
};  // all zeros removes the key
struct ListenPort {
  uint16_t port;
};
struct Fwmark {
  uint32_t mark;
};  // 0 clears it
struct ReplacePeers {};
struct PeerSelect {
  PublicKey key;
};  // opens a peer section, creating the peer
struct PeerRemove {};
struct PeerUpdateOnly {};  // the section must not create the peer
struct PeerPresharedKey {
  PresharedKey key;
};
struct PeerEndpoint {
  AddrPort endpoint;
};
struct PeerPersistentKeepalive {
  uint16_t seconds;
};
struct PeerReplaceAllowedIps {};
struct PeerAllowedIp {
  IpPrefix prefix;
};
struct PeerProtocolVersion {
  uint32_t version;
};
}  // namespace op

using ConfigOp =
    std::variant<op::PrivateKey, op::ListenPort, op::Fwmark, op::ReplacePeers, op::PeerSelect,
                 op::PeerRemove, op::PeerUpdateOnly, op::PeerPresharedKey, op::PeerEndpoint,
                 op::PeerPersistentKeepalive, op::PeerReplaceAllowedIps, op::PeerAllowedIp,
                 op::PeerProtocolVersion>;

// The result of parsing a "set" text: the operations of the lines before the first bad
// one, and that line's error ("IPC error -22: failed to set ..."), if there was one. The
// device applies `ops` and then reports `error`, so a bad line stops the text there.
struct ParsedConfig {
  std::vector<ConfigOp> ops;
  std::optional<Error> error;
};

}  // namespace burrow::wg
