#pragma once

// The Noise_IKpsk2 handshake of WireGuard, for both roles, without any I/O: messages are
// written into and read from caller buffers. MACs are the cookie layer's business.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/clock.hpp"
#include "lib/base/random.hpp"
#include "lib/base/secret.hpp"
#include "lib/wireguard/crypto/blake2s.hpp"
#include "lib/wireguard/crypto/tai64n.hpp"
#include "lib/wireguard/messages.hpp"

namespace burrow::wg {

using Key = std::array<uint8_t, 32>;

// The device's own static key pair, with what every handshake precomputes from it.
struct Identity {
  explicit Identity(const Secret<32>& private_key);
  Secret<32> private_key;  // clamped
  Key public_key;
  // HASH(HASH(construction) || identifier || our public key): h at the start of any
  // initiation addressed to us.
  crypto::Digest responder_hash;
};

// The keys of a finished handshake: what a session is made from.
struct SessionKeys {
  Secret<32> send;
  Secret<32> recv;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
};

// What the first half of consuming an initiation learns: enough to find the peer that
// sent it, which then finishes the job with its own keys.
struct OpenedInitiation {
  Secret<32> ck;
  Secret<32> h;
  Key remote_ephemeral;
  Key remote_static;
  uint32_t sender_index = 0;
  std::array<uint8_t, initiation::kTimestampSize> encrypted_timestamp;
};

// Decrypts the static key of an initiation to us. Nothing on failure.
std::optional<OpenedInitiation> open_initiation(const Identity& self, const InitiationView& msg);

// The handshake with one peer.
class Handshake {
 public:
  enum class State {
    zeroed,
    initiation_created,
    initiation_consumed,
    response_created,
    response_consumed
  };

  explicit Handshake(const Key& remote_static);

  // Sets or clears (nullptr) our identity; a peer whose static-static secret is all zero
  // cannot handshake at all.
  void set_identity(const Identity* self);
  void set_preshared_key(const Secret<32>& psk) { psk_ = psk; }
  const Key& remote_static() const { return remote_static_; }

  // Writes bytes [0, mac1) of message 1. False without an identity or a usable peer key.
  bool create_initiation(std::span<uint8_t, kInitiationSize> msg, uint32_t local_index,
                         const crypto::Tai64n& timestamp, Random& random);
  // Finishes an initiation opened by open_initiation(): checks the timestamp against
  // replay and the rate of initiations, and only then replaces the handshake state.
  bool consume_initiation(const OpenedInitiation& opened, Instant now);
  // Writes bytes [0, mac1) of message 2 answering the consumed initiation.
  bool create_response(std::span<uint8_t, kResponseSize> msg, uint32_t local_index, Random& random);
  // Consumes message 2 answering our initiation; the state changes only on success.
  bool consume_response(const ResponseView& msg);
  // After a response was created or consumed: the session keys. The handshake is zeroed.
  std::optional<SessionKeys> derive_keys();

  State state() const { return state_; }
  uint32_t local_index() const { return local_index_; }
  // Forgets the handshake in progress (not the replay state of the peer).
  void clear();

 private:
  const Identity* self_ = nullptr;
  Key remote_static_;
  crypto::Digest initiator_hash_;  // h at the start of an initiation from us to the peer
  Secret<32> static_static_;
  bool static_static_ok_ = false;
  Secret<32> psk_;

  State state_ = State::zeroed;
  Secret<32> ck_;
  Secret<32> h_;
  Secret<32> local_ephemeral_;
  Key remote_ephemeral_{};
  uint32_t local_index_ = 0;
  uint32_t remote_index_ = 0;

  crypto::Tai64n greatest_timestamp_{};
  std::optional<Instant> last_initiation_consumed_;
};

}  // namespace burrow::wg
