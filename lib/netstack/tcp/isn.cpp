#include "lib/netstack/tcp/isn.hpp"

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace burrow::net {

static_assert(IsnGenerator::kKeySize == crypto_shorthash_KEYBYTES);

IsnGenerator::IsnGenerator(Random& random) {
  random.fill(key_.array());
}

Seq IsnGenerator::generate(const AddrPort& local, const AddrPort& remote, Instant now) const {
  const auto tuple = tuple_bytes(local, remote);
  uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, tuple.data(), tuple.size(), key_.data());
  const auto ticks = now.time_since_epoch() / std::chrono::microseconds(4);
  return Seq(uint32_t(ticks) + load_le32(hash));
}

std::array<uint8_t, 36> tuple_bytes(const AddrPort& local, const AddrPort& remote) {
  std::array<uint8_t, 36> out;
  uint8_t* p = out.data();
  for (const AddrPort* end : {&local, &remote}) {
    std::memcpy(p, end->addr.bytes().data(), 16);
    store_be16(p + 16, end->port);
    p += 18;
  }
  return out;
}

}  // namespace burrow::net
