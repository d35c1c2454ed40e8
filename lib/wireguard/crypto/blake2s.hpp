#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "lib/base/bytes.hpp"
#include "lib/base/secret.hpp"

namespace burrow::wg::crypto {

using Digest = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

// BLAKE2s-256 of the concatenation of `parts` (HASH of the protocol).
Digest hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (MAC of the protocol). The digest length is part
// of BLAKE2's parameter block, so this is not a truncated 32-byte digest.
Mac16 mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256 (RFC 2104), the building block of the KDF.
Secret<32> hmac(Bytes key, std::initializer_list<Bytes> parts);

// HKDF with HMAC-BLAKE2s, the chaining key as salt and no info (KDF1, KDF2, KDF3). The
// outputs may alias the chaining key: it is read before any output is written.
void kdf1(Secret<32>& t1, Bytes chaining_key, Bytes input);
void kdf2(Secret<32>& t1, Secret<32>& t2, Bytes chaining_key, Bytes input);
void kdf3(Secret<32>& t1, Secret<32>& t2, Secret<32>& t3, Bytes chaining_key, Bytes input);

// True when a and b hold the same bytes, in time that does not depend on where they differ.
bool equal_constant_time(Bytes a, Bytes b);

template <size_t N>
Bytes bytes_of(const Secret<N>& s) {
  return {s.data(), N};
}

}  // namespace burrow::wg::crypto
