#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/clock.hpp"
#include "lib/wireguard/crypto/aead.hpp"
#include "lib/wireguard/messages.hpp"
#include "lib/wireguard/noise.hpp"
#include "lib/wireguard/replay_window.hpp"

namespace burrow::wg {

// One session's keys, in both directions, with its counters.
struct Keypair {
  Keypair(const SessionKeys& keys, Instant now, uint64_t serial);

  bool can_send(Instant now) const {
    return sending && now - created < kRejectAfterTime && send_counter < kRejectAfterMessages;
  }
  bool can_receive(Instant now) const {
    return now - created < kRejectAfterTime && replay.next() <= kRejectAfterMessages;
  }
  // After sending on it: renew the session when many messages went out (either side), or
  // when it is old and we started it. Only one side rekeys on age, so the two never race.
  bool wants_rekey_after_send(Instant now) const {
    return sending &&
           (send_counter > kRekeyAfterMessages || (initiator && now - created >= kRekeyAfterTime));
  }
  // After receiving on it: an initiator that only receives renews the session before the
  // other side stops accepting it.
  bool wants_rekey_after_receive(Instant now) const {
    return sending && initiator && now - created >= kRekeyOnReceiveAfter;
  }

  // Shared: a datagram taken to be sealed or opened elsewhere keeps its key alive, and
  // unwiped, until it is done, even if the session ends first.
  std::shared_ptr<const crypto::TransportKey> send;
  std::shared_ptr<const crypto::TransportKey> recv;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  Instant created;
  uint32_t local_index;
  uint32_t remote_index;
  bool initiator;
  bool sending = true;  // cleared when the counter ran out
  bool expiry_logged = false;
  uint64_t serial;  // names the keypair in log lines
};

// Called whenever a keypair leaves the slots, so its index can be retired.
class KeypairRetirer {
 public:
  virtual ~KeypairRetirer() = default;
  virtual void retire(const Keypair& keypair) = 0;
};

// The three sessions of a peer. Only `current` seals; all three open until they expire.
// A responder's new session waits in `next` until the initiator proves it has the keys by
// sending on it; the initiator's new session becomes current at once.
class Keypairs {
 public:
  explicit Keypairs(KeypairRetirer& retirer) : retirer_(retirer) {}
  ~Keypairs() { clear(); }
  Keypairs(const Keypairs&) = delete;

  void add(std::unique_ptr<Keypair> keypair);
  // A packet opened with `keypair`: if it was `next`, it is confirmed and becomes
  // current. Returns true when that happened.
  bool received_with(const Keypair* keypair);
  void clear();

  Keypair* previous() const { return previous_.get(); }
  Keypair* current() const { return current_.get(); }
  Keypair* next() const { return next_.get(); }

 private:
  void drop(std::unique_ptr<Keypair>& slot);

  KeypairRetirer& retirer_;
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;
};

}  // namespace burrow::wg
