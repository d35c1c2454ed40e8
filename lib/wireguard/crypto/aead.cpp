#include "lib/wireguard/crypto/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/wireguard/crypto/sodium_ready.hpp"

namespace burrow::wg::crypto {
namespace {

Nonce nonce_of(uint64_t counter) {
  Nonce n{};
  store_le64(n.data() + 4, counter);
  return n;
}

}  // namespace

void seal_with_nonce(uint8_t* out, const Secret<32>& key, const Nonce& nonce, Bytes plain,
                     Bytes ad) {
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr,
                                                     nonce.data(), key.data());
}

bool open_with_nonce(uint8_t* out, const Secret<32>& key, const Nonce& nonce, Bytes sealed,
                     Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  size_t len = sealed.size() - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             out, nullptr, sealed.data(), len, sealed.data() + len, ad.data(), ad.size(),
             nonce.data(), key.data()) == 0;
}

void seal(uint8_t* out, const Secret<32>& key, uint64_t counter, Bytes plain, Bytes ad) {
  seal_with_nonce(out, key, nonce_of(counter), plain, ad);
}

bool open(uint8_t* out, const Secret<32>& key, uint64_t counter, Bytes sealed, Bytes ad) {
  return open_with_nonce(out, key, nonce_of(counter), sealed, ad);
}

void xseal(uint8_t* out, const Secret<32>& key, const XNonce& nonce, Bytes plain, Bytes ad) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr,
                                                      plain.data(), plain.size(), ad.data(),
                                                      ad.size(), nullptr, nonce.data(), key.data());
}

bool xopen(uint8_t* out, const Secret<32>& key, const XNonce& nonce, Bytes sealed, Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  size_t len = sealed.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             out, nullptr, sealed.data(), len, sealed.data() + len, ad.data(), ad.size(),
             nonce.data(), key.data()) == 0;
}

void SodiumTransportKey::seal_in_place(uint8_t* data, size_t len, uint64_t counter) const {
  seal(data, key_, counter, Bytes(data, len), {});
}

bool SodiumTransportKey::open(uint8_t* out, const uint8_t* sealed, size_t len,
                              uint64_t counter) const {
  return crypto::open(out, key_, counter, Bytes(sealed, len), {});
}

EvpTransportKey::EvpTransportKey(const Secret<32>& key, Direction direction)
    : ctx_(EVP_CIPHER_CTX_new()) {
  int enc = direction == Direction::seal ? 1 : 0;
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) != 1) {
    std::abort();  // Out of memory, or an OpenSSL without ChaCha20-Poly1305.
  }
}

EvpTransportKey::~EvpTransportKey() {
  // Frees the context and wipes the key schedule it holds.
  EVP_CIPHER_CTX_free(ctx_);
}

void EvpTransportKey::seal_in_place(uint8_t* data, size_t len, uint64_t counter) const {
  Nonce n = nonce_of(counter);
  int out_len = 0;
  // Packets are far below INT_MAX bytes; the device never hands larger ones.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx_, data, &out_len, data, int(len)) != 1 ||
      EVP_CipherFinal_ex(ctx_, data + out_len, &out_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), data + len) != 1) {
    std::abort();
  }
}

bool EvpTransportKey::open(uint8_t* out, const uint8_t* sealed, size_t len,
                           uint64_t counter) const {
  if (len < kTagSize) return false;
  size_t body = len - kTagSize;
  Nonce n = nonce_of(counter);
  // OpenSSL takes the expected tag as writable, but only reads it; it stays where it is.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed + body, kTagSize);
  int out_len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n.data(), -1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_CipherUpdate(ctx_, out, &out_len, sealed, int(body)) != 1) {
    return false;
  }
  return EVP_CipherFinal_ex(ctx_, out + out_len, &out_len) == 1;
}

}  // namespace burrow::wg::crypto
