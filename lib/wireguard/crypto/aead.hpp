#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/secret.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace burrow::wg::crypto {

inline constexpr size_t kTagSize = 16;
using Nonce = std::array<uint8_t, 12>;
using XNonce = std::array<uint8_t, 24>;

// ChaCha20-Poly1305 with any 96-bit nonce, as RFC 8439 defines it.
void seal_with_nonce(uint8_t* out, const Secret<32>& key, const Nonce& nonce, Bytes plain,
                     Bytes ad);
bool open_with_nonce(uint8_t* out, const Secret<32>& key, const Nonce& nonce, Bytes sealed,
                     Bytes ad);

// ChaCha20-Poly1305 (RFC 8439) with the protocol's nonce: four zero bytes and the counter
// as 64-bit little endian. `out` holds plain.size() + kTagSize bytes: ciphertext, tag.
void seal(uint8_t* out, const Secret<32>& key, uint64_t counter, Bytes plain, Bytes ad);
// Writes sealed.size() - kTagSize bytes to `out`; false (and nothing usable) when the tag
// does not verify.
bool open(uint8_t* out, const Secret<32>& key, uint64_t counter, Bytes sealed, Bytes ad);

// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies. Same layout as above.
void xseal(uint8_t* out, const Secret<32>& key, const XNonce& nonce, Bytes plain, Bytes ad);
bool xopen(uint8_t* out, const Secret<32>& key, const XNonce& nonce, Bytes sealed, Bytes ad);

// The transport data ciphers: a key bound once, then packets sealed in place or opened
// with empty associated data. Seal encrypts `len` bytes at `data` and writes the tag right
// behind them; open takes `len` bytes that end with the tag, and writes the plaintext to
// `out`, which is either `sealed` itself or does not overlap it.

// libsodium, the key kept in a wiped buffer.
class SodiumTransportKey {
 public:
  explicit SodiumTransportKey(const Secret<32>& key) : key_(key) {}
  void seal_in_place(uint8_t* data, size_t len, uint64_t counter) const;
  bool open(uint8_t* out, const uint8_t* sealed, size_t len, uint64_t counter) const;
  bool open_in_place(uint8_t* data, size_t len, uint64_t counter) const {
    return open(data, data, len, counter);
  }
  const Secret<32>& key() const { return key_; }

 private:
  Secret<32> key_;
};

// OpenSSL EVP with one cipher context per key and direction: the key schedule is set up
// once, and a packet only re-sets the nonce.
class EvpTransportKey {
 public:
  enum class Direction { seal, open };
  EvpTransportKey(const Secret<32>& key, Direction direction);
  ~EvpTransportKey();
  EvpTransportKey(EvpTransportKey&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  EvpTransportKey& operator=(EvpTransportKey&&) = delete;
  EvpTransportKey(const EvpTransportKey&) = delete;

  void seal_in_place(uint8_t* data, size_t len, uint64_t counter) const;
  bool open(uint8_t* out, const uint8_t* sealed, size_t len, uint64_t counter) const;
  bool open_in_place(uint8_t* data, size_t len, uint64_t counter) const {
    return open(data, data, len, counter);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The data-path cipher. Measured here (bench/aead_bench.cpp), libsodium's lower set-up
// cost wins up to about 128 bytes (keepalives, TCP acknowledgements: a seal of 64 bytes
// takes it 370-460 ns, OpenSSL 470), the two are even up to about 256, and OpenSSL's
// stitched code is 1.4 times as fast at 1420 bytes, so each packet goes to the faster one.
//
// Several threads may seal or open with one key at once, each in a context slot of its own
// (the network thread in 0): an OpenSSL context holds per-packet state, so each slot gets
// its own, made the first time the slot uses the key. libsodium keeps no state.
class TransportKey {
 public:
  using Direction = EvpTransportKey::Direction;
  static constexpr size_t kSodiumUpTo = 128;
  static constexpr unsigned kSlots = 5;

  TransportKey(const Secret<32>& key, Direction direction) : direction_(direction), sodium_(key) {
    evp_[0].emplace(key, direction);
  }
  void seal_in_place(uint8_t* data, size_t len, uint64_t counter, unsigned slot = 0) const {
    if (len <= kSodiumUpTo) {
      sodium_.seal_in_place(data, len, counter);
    } else {
      evp(slot).seal_in_place(data, len, counter);
    }
  }
  bool open(uint8_t* out, const uint8_t* sealed, size_t len, uint64_t counter,
            unsigned slot = 0) const {
    return len <= kSodiumUpTo + kTagSize ? sodium_.open(out, sealed, len, counter)
                                         : evp(slot).open(out, sealed, len, counter);
  }
  bool open_in_place(uint8_t* data, size_t len, uint64_t counter, unsigned slot = 0) const {
    return open(data, data, len, counter, slot);
  }

 private:
  const EvpTransportKey& evp(unsigned slot) const {
    std::optional<EvpTransportKey>& context = evp_[slot];
    if (!context) context.emplace(sodium_.key(), direction_);
    return *context;
  }

  Direction direction_;
  SodiumTransportKey sodium_;
  // Touched only by the thread in that slot.
  mutable std::array<std::optional<EvpTransportKey>, kSlots> evp_;
};

}  // namespace burrow::wg::crypto
