#include "lib/wireguard/crypto/x25519.hpp"

#include <sodium.h>

#include "lib/wireguard/crypto/sodium_ready.hpp"

namespace burrow::wg::crypto {

void clamp(Secret<32>& key) {
  key.data()[0] &= 248;
  key.data()[31] = uint8_t((key.data()[31] & 127) | 64);
}

Secret<32> generate_private_key(Random& random) {
  Secret<32> key;
  random.fill(key.array());
  clamp(key);
  return key;
}

Key32 public_key_of(const Secret<32>& private_key) {
  Key32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

bool x25519(Secret<32>& shared, const Secret<32>& private_key, const Key32& public_key) {
  // libsodium refuses an all-zero result itself and reports it as -1.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0) {
    shared.wipe();
    return false;
  }
  return true;
}

}  // namespace burrow::wg::crypto
