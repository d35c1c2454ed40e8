#pragma once

#include <algorithm>

#include "lib/wireguard/crypto/aead.hpp"

namespace burrow::tunnel {

// Each thread that seals or opens uses a cipher context slot of the session keys of its
// own: the network thread slot 0, worker N of a pool slot 1 + N. The wire workers use only
// send keys and the open workers only receive keys, so the two pools share slot numbers.
inline constexpr unsigned kNetworkThreadSlot = 0;
inline unsigned helper_slot(unsigned worker) {
  return 1 + worker;
}
// Workers a pool may have: one per slot left beside the network thread's.
inline unsigned helper_count(unsigned wanted) {
  return std::min(wanted, wg::crypto::TransportKey::kSlots - 1);
}

}  // namespace burrow::tunnel
