#pragma once

#include <array>
#include <cstdint>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/base/secret.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// Initial sequence numbers per RFC 6528: ISN = M + F(local, remote, key), where M ticks
// every 4 µs and F is SipHash-2-4 (libsodium crypto_shorthash) of the connection's
// addresses and ports under a key drawn once per stack. Numbers of one 4-tuple grow
// with time like RFC 9293's clock (so an old duplicate is unlikely to fall into a new
// incarnation's window) while an off-path attacker cannot predict them.
class IsnGenerator {
 public:
  static constexpr size_t kKeySize = 16;

  explicit IsnGenerator(Random& random);
  explicit IsnGenerator(const std::array<uint8_t, kKeySize>& key) : key_(key) {}

  Seq generate(const AddrPort& local, const AddrPort& remote, Instant now) const;

 private:
  Secret<kKeySize> key_;
};

// The 4-tuple in a fixed byte layout for keyed hashing: local address (16, IPv4 in its
// mapped form), local port, remote address, remote port (big endian).
std::array<uint8_t, 36> tuple_bytes(const AddrPort& local, const AddrPort& remote);

}  // namespace burrow::net
