#include "lib/wireguard/keypair.hpp"

namespace burrow::wg {

using Direction = crypto::TransportKey::Direction;

Keypair::Keypair(const SessionKeys& keys, Instant now, uint64_t serial)
    : send(std::make_shared<const crypto::TransportKey>(keys.send, Direction::seal)),
      recv(std::make_shared<const crypto::TransportKey>(keys.recv, Direction::open)),
      created(now),
      local_index(keys.local_index),
      remote_index(keys.remote_index),
      initiator(keys.initiator),
      serial(serial) {}

void Keypairs::drop(std::unique_ptr<Keypair>& slot) {
  if (!slot) return;
  retirer_.retire(*slot);
  slot.reset();
}

void Keypairs::add(std::unique_ptr<Keypair> keypair) {
  if (keypair->initiator) {
    // A pending responder session is older than this one: it becomes previous, since it
    // may still carry packets, and the old current goes.
    if (next_) {
      drop(previous_);
      previous_ = std::move(next_);
      drop(current_);
    } else {
      drop(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(keypair);
  } else {
    // Confirming it will push current into previous, so previous has no future.
    drop(next_);
    drop(previous_);
    next_ = std::move(keypair);
  }
}

bool Keypairs::received_with(const Keypair* keypair) {
  if (keypair == nullptr || keypair != next_.get()) return false;
  drop(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

void Keypairs::clear() {
  drop(previous_);
  drop(current_);
  drop(next_);
}

}  // namespace burrow::wg
