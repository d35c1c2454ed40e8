#include "lib/wireguard/crypto/blake2s.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace burrow::wg::crypto {
namespace {

// The algorithms are fetched once: a fetch by name costs more than hashing a handshake
// message.
const EVP_MD* blake2s256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) std::abort();  // OpenSSL 3 always has it.
  return md;
}

EVP_MAC* mac_algorithm(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) std::abort();
  return m;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL wants a non-null pointer even for an empty key.
const uint8_t* key_pointer(Bytes key) {
  static const uint8_t empty = 0;
  return key.empty() ? &empty : key.data();
}

void check(int ok) {
  if (ok != 1) std::abort();  // Only a broken OpenSSL fails with these fixed parameters.
}

}  // namespace

Digest hash(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  check(EVP_DigestInit_ex(ctx.get(), blake2s256(), nullptr));
  for (Bytes p : parts) check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()));
  Digest out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &len));
  return out;
}

Mac16 mac(Bytes key, Bytes data) {
  static EVP_MAC* algorithm = mac_algorithm("BLAKE2SMAC");
  MacCtx ctx(EVP_MAC_CTX_new(algorithm));
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx.get(), key_pointer(key), key.size(), params));
  check(EVP_MAC_update(ctx.get(), data.data(), data.size()));
  Mac16 out;
  size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  return out;
}

Secret<32> hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // A context with the digest set is made once and duplicated per use, so no call looks
  // the digest up by name again.
  static EVP_MAC_CTX* prototype = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac_algorithm("HMAC"));
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    check(EVP_MAC_CTX_set_params(c, params));
    return c;
  }();
  MacCtx ctx(EVP_MAC_CTX_dup(prototype));
  if (!ctx) std::abort();
  check(EVP_MAC_init(ctx.get(), key_pointer(key), key.size(), nullptr));
  for (Bytes p : parts) check(EVP_MAC_update(ctx.get(), p.data(), p.size()));
  Secret<32> out;
  size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  return out;
}

void kdf1(Secret<32>& t1, Bytes chaining_key, Bytes input) {
  Secret<32> t0 = hmac(chaining_key, {input});
  const uint8_t one = 1;
  t1 = hmac(bytes_of(t0), {Bytes(&one, 1)});
}

void kdf2(Secret<32>& t1, Secret<32>& t2, Bytes chaining_key, Bytes input) {
  Secret<32> t0 = hmac(chaining_key, {input});
  const uint8_t one = 1, two = 2;
  Secret<32> a = hmac(bytes_of(t0), {Bytes(&one, 1)});
  t2 = hmac(bytes_of(t0), {bytes_of(a), Bytes(&two, 1)});
  t1 = a;
}

void kdf3(Secret<32>& t1, Secret<32>& t2, Secret<32>& t3, Bytes chaining_key, Bytes input) {
  Secret<32> t0 = hmac(chaining_key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Secret<32> a = hmac(bytes_of(t0), {Bytes(&one, 1)});
  Secret<32> b = hmac(bytes_of(t0), {bytes_of(a), Bytes(&two, 1)});
  t3 = hmac(bytes_of(t0), {bytes_of(b), Bytes(&three, 1)});
  t1 = a;
  t2 = b;
}

bool equal_constant_time(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace burrow::wg::crypto
