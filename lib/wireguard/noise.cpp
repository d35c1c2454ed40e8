#include "lib/wireguard/noise.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lib/wireguard/crypto/aead.hpp"
#include "lib/wireguard/crypto/x25519.hpp"

namespace burrow::wg {
namespace {

using crypto::bytes_of;

Bytes text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// HASH(construction), the chaining key every handshake starts from.
const crypto::Digest& construction_hash() {
  static const crypto::Digest ci = crypto::hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  return ci;
}

// HASH(HASH(construction) || identifier || responder's static key).
crypto::Digest start_hash(const Key& responder_static) {
  static const crypto::Digest hi =
      crypto::hash({construction_hash(), text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  return crypto::hash({hi, responder_static});
}

// The symmetric state (ck, h) of a handshake under way, worked on a copy so that the
// peer's state changes only when a message was accepted whole.
struct Chain {
  Secret<32> ck;
  Secret<32> h;

  void mix_hash(Bytes x) { h = Secret<32>(crypto::hash({bytes_of(h), x})); }
  void mix_key(Bytes x) { crypto::kdf1(ck, bytes_of(ck), x); }
  // ck, key := KDF2(ck, DH(priv, pub)).
  bool mix_dh(Secret<32>& key, const Secret<32>& priv, const Key& pub) {
    Secret<32> shared;
    if (!crypto::x25519(shared, priv, pub)) return false;
    crypto::kdf2(ck, key, bytes_of(ck), bytes_of(shared));
    return true;
  }
  // ck := KDF1(ck, DH(priv, pub)).
  bool mix_dh(const Secret<32>& priv, const Key& pub) {
    Secret<32> shared;
    if (!crypto::x25519(shared, priv, pub)) return false;
    mix_key(bytes_of(shared));
    return true;
  }
  // The psk token: ck, tau, key := KDF3(ck, psk); h := HASH(h || tau).
  void mix_psk(Secret<32>& key, const Secret<32>& psk) {
    Secret<32> tau;
    crypto::kdf3(ck, tau, key, bytes_of(ck), bytes_of(psk));
    mix_hash(bytes_of(tau));
  }
  void seal_and_hash(uint8_t* out, const Secret<32>& key, Bytes plain) {
    crypto::seal(out, key, 0, plain, bytes_of(h));
    mix_hash(Bytes(out, plain.size() + kTagSize));
  }
  bool open_and_hash(uint8_t* out, const Secret<32>& key, Bytes sealed) {
    if (!crypto::open(out, key, 0, sealed, bytes_of(h))) return false;
    mix_hash(sealed);
    return true;
  }
};

Chain start_chain(const crypto::Digest& h) {
  return Chain{Secret<32>(construction_hash()), Secret<32>(h)};
}

// Adds the ephemeral key e to the chain: the "e" token with PSK mode's extra MixKey.
void mix_ephemeral(Chain& c, const Key& e) {
  c.mix_hash(e);
  c.mix_key(e);
}

Key key_at(Bytes b) {
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace

Identity::Identity(const Secret<32>& key) : private_key(key) {
  crypto::clamp(private_key);
  public_key = crypto::public_key_of(private_key);
  responder_hash = start_hash(public_key);
}

std::optional<OpenedInitiation> open_initiation(const Identity& self, const InitiationView& msg) {
  OpenedInitiation o;
  Chain c = start_chain(self.responder_hash);
  o.remote_ephemeral = key_at(msg.field(initiation::kEphemeral, 32));
  mix_ephemeral(c, o.remote_ephemeral);
  Secret<32> key;
  if (!c.mix_dh(key, self.private_key, o.remote_ephemeral)) return std::nullopt;
  if (!c.open_and_hash(o.remote_static.data(), key,
                       msg.field(initiation::kStatic, initiation::kStaticSize))) {
    return std::nullopt;
  }
  o.sender_index = msg.le32_at(initiation::kSender);
  Bytes ts = msg.field(initiation::kTimestamp, initiation::kTimestampSize);
  std::copy(ts.begin(), ts.end(), o.encrypted_timestamp.begin());
  o.ck = c.ck;
  o.h = c.h;
  return o;
}

Handshake::Handshake(const Key& remote_static)
    : remote_static_(remote_static), initiator_hash_(start_hash(remote_static)) {}

void Handshake::set_identity(const Identity* self) {
  clear();
  self_ = self;
  static_static_ok_ =
      self != nullptr && crypto::x25519(static_static_, self->private_key, remote_static_);
}

void Handshake::clear() {
  state_ = State::zeroed;
  ck_.wipe();
  h_.wipe();
  local_ephemeral_.wipe();
  remote_ephemeral_ = {};
  local_index_ = 0;
  remote_index_ = 0;
}

bool Handshake::create_initiation(std::span<uint8_t, kInitiationSize> msg, uint32_t local_index,
                                  const crypto::Tai64n& timestamp, Random& random) {
  if (self_ == nullptr || !static_static_ok_) return false;
  Chain c = start_chain(initiator_hash_);
  Secret<32> ephemeral = crypto::generate_private_key(random);
  Key ephemeral_public = crypto::public_key_of(ephemeral);
  std::fill(msg.begin(), msg.end(), 0);
  store_le32(msg.data(), uint32_t(MessageType::initiation));
  store_le32(msg.data() + initiation::kSender, local_index);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), msg.data() + initiation::kEphemeral);
  mix_ephemeral(c, ephemeral_public);
  Secret<32> key;
  if (!c.mix_dh(key, ephemeral, remote_static_)) return false;                // es
  c.seal_and_hash(msg.data() + initiation::kStatic, key, self_->public_key);  // s
  crypto::kdf2(c.ck, key, bytes_of(c.ck), bytes_of(static_static_));          // ss
  c.seal_and_hash(msg.data() + initiation::kTimestamp, key, timestamp);
  state_ = State::initiation_created;
  ck_ = c.ck;
  h_ = c.h;
  local_ephemeral_ = ephemeral;
  local_index_ = local_index;
  remote_index_ = 0;
  return true;
}

bool Handshake::consume_initiation(const OpenedInitiation& o, Instant now) {
  if (self_ == nullptr || !static_static_ok_ || o.remote_static != remote_static_) return false;
  Chain c{o.ck, o.h};
  Secret<32> key;
  crypto::kdf2(c.ck, key, bytes_of(c.ck), bytes_of(static_static_));  // ss
  crypto::Tai64n timestamp;
  if (!c.open_and_hash(timestamp.data(), key, o.encrypted_timestamp)) return false;
  // An old or repeated initiation, or one hard on the heels of the last, changes nothing.
  if (timestamp <= greatest_timestamp_) return false;
  if (last_initiation_consumed_ && now - *last_initiation_consumed_ < kMinInitiationInterval) {
    return false;
  }
  greatest_timestamp_ = timestamp;
  last_initiation_consumed_ = now;
  clear();
  state_ = State::initiation_consumed;
  ck_ = c.ck;
  h_ = c.h;
  remote_ephemeral_ = o.remote_ephemeral;
  remote_index_ = o.sender_index;
  return true;
}

bool Handshake::create_response(std::span<uint8_t, kResponseSize> msg, uint32_t local_index,
                                Random& random) {
  if (state_ != State::initiation_consumed) return false;
  Chain c{ck_, h_};
  Secret<32> ephemeral = crypto::generate_private_key(random);
  Key ephemeral_public = crypto::public_key_of(ephemeral);
  std::fill(msg.begin(), msg.end(), 0);
  store_le32(msg.data(), uint32_t(MessageType::response));
  store_le32(msg.data() + response::kSender, local_index);
  store_le32(msg.data() + response::kReceiver, remote_index_);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), msg.data() + response::kEphemeral);
  mix_ephemeral(c, ephemeral_public);
  if (!c.mix_dh(ephemeral, remote_ephemeral_)) return false;  // ee
  if (!c.mix_dh(ephemeral, remote_static_)) return false;     // se
  Secret<32> key;
  c.mix_psk(key, psk_);
  c.seal_and_hash(msg.data() + response::kEmpty, key, {});
  state_ = State::response_created;
  ck_ = c.ck;
  h_ = c.h;
  local_index_ = local_index;
  return true;
}

bool Handshake::consume_response(const ResponseView& msg) {
  if (state_ != State::initiation_created || self_ == nullptr) return false;
  if (msg.le32_at(response::kReceiver) != local_index_) return false;
  Chain c{ck_, h_};
  Key remote_ephemeral = key_at(msg.field(response::kEphemeral, 32));
  mix_ephemeral(c, remote_ephemeral);
  if (!c.mix_dh(local_ephemeral_, remote_ephemeral)) return false;    // ee
  if (!c.mix_dh(self_->private_key, remote_ephemeral)) return false;  // se
  Secret<32> key;
  c.mix_psk(key, psk_);
  uint8_t nothing[1];
  if (!c.open_and_hash(nothing, key, msg.field(response::kEmpty, kTagSize))) return false;
  state_ = State::response_consumed;
  ck_ = c.ck;
  h_ = c.h;
  remote_ephemeral_ = remote_ephemeral;
  remote_index_ = msg.le32_at(response::kSender);
  return true;
}

std::optional<SessionKeys> Handshake::derive_keys() {
  bool initiator = state_ == State::response_consumed;
  if (!initiator && state_ != State::response_created) return std::nullopt;
  SessionKeys keys;
  Secret<32> first, second;  // first protects initiator -> responder
  crypto::kdf2(first, second, bytes_of(ck_), {});
  keys.send = initiator ? first : second;
  keys.recv = initiator ? second : first;
  keys.local_index = local_index_;
  keys.remote_index = remote_index_;
  keys.initiator = initiator;
  clear();
  return keys;
}

}  // namespace burrow::wg
