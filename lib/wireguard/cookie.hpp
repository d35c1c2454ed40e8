#pragma once

// mac1, mac2 and cookie replies: the layer that lets a responder under load make a
// sender prove its address before any Diffie-Hellman is spent on it.

#include <optional>
#include <span>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/base/secret.hpp"
#include "lib/wireguard/crypto/blake2s.hpp"
#include "lib/wireguard/messages.hpp"
#include "lib/wireguard/noise.hpp"

namespace burrow::wg {

// Checks the macs of handshake messages sent to us, and makes the cookies we hand out.
class CookieChecker {
 public:
  void set_public_key(const Key& own_public);

  // `msg` is a whole initiation or response (its length says which).
  bool mac1_valid(Bytes msg) const;
  bool mac2_valid(Bytes msg, const AddrPort& from, Instant now, Random& random);
  // A cookie reply to a message whose mac1 was valid but whose mac2 was not.
  void create_reply(std::span<uint8_t, kCookieReplySize> out, uint32_t receiver_index, Bytes mac1,
                    const AddrPort& from, Instant now, Random& random);

 private:
  crypto::Mac16 cookie_for(const AddrPort& from, Instant now, Random& random);

  crypto::Digest mac1_key_{};
  Secret<32> cookie_key_;
  Secret<32> secret_;
  std::optional<Instant> secret_made_;
};

// Puts mac1 and mac2 on the handshake messages we send to one peer, and keeps the cookie
// that peer last gave us.
class CookieSender {
 public:
  void set_peer_public_key(const Key& peer_public);

  // Fills in mac1, and mac2 when a fresh cookie is held (else zeros).
  void add_macs(std::span<uint8_t> msg, Instant now);
  // Takes the cookie of a reply to the last message we sent. False if it does not open.
  bool consume_reply(const CookieReplyView& reply, Instant now);

 private:
  crypto::Digest mac1_key_{};
  Secret<32> cookie_key_;
  Secret<16> cookie_;
  std::optional<Instant> cookie_received_;
  std::optional<crypto::Mac16> last_mac1_;
};

}  // namespace burrow::wg
