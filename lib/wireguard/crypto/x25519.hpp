#pragma once

#include <array>
#include <cstdint>

#include "lib/base/random.hpp"
#include "lib/base/secret.hpp"

namespace burrow::wg::crypto {

using Key32 = std::array<uint8_t, 32>;

// Makes 32 bytes a valid X25519 scalar (RFC 7748 section 5).
void clamp(Secret<32>& key);
// A fresh clamped private key, such as an ephemeral key of a handshake.
Secret<32> generate_private_key(Random& random);
Key32 public_key_of(const Secret<32>& private_key);
// The shared secret of X25519. False when it is all zero: the peer offered a point of
// small order and no secret was agreed, so the handshake must stop.
bool x25519(Secret<32>& shared, const Secret<32>& private_key, const Key32& public_key);

}  // namespace burrow::wg::crypto
