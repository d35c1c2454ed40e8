#include "lib/wireguard/cookie.hpp"

#include <algorithm>
#include <string_view>

#include "lib/wireguard/crypto/aead.hpp"

namespace burrow::wg {
namespace {

Bytes text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

crypto::Digest mac1_key_of(const Key& public_key) {
  return crypto::hash({text("mac1----"), public_key});
}
Secret<32> cookie_key_of(const Key& public_key) {
  return Secret<32>(crypto::hash({text("cookie--"), public_key}));
}

}  // namespace

void CookieChecker::set_public_key(const Key& own_public) {
  mac1_key_ = mac1_key_of(own_public);
  cookie_key_ = cookie_key_of(own_public);
}

bool CookieChecker::mac1_valid(Bytes msg) const {
  size_t at = mac1_offset(msg.size());
  crypto::Mac16 expected = crypto::mac(mac1_key_, msg.first(at));
  return crypto::equal_constant_time(expected, msg.subspan(at, 16));
}

bool CookieChecker::mac2_valid(Bytes msg, const AddrPort& from, Instant now, Random& random) {
  size_t at = mac2_offset(msg.size());
  crypto::Mac16 cookie = cookie_for(from, now, random);
  crypto::Mac16 expected = crypto::mac(cookie, msg.first(at));
  return crypto::equal_constant_time(expected, msg.subspan(at, 16));
}

crypto::Mac16 CookieChecker::cookie_for(const AddrPort& from, Instant now, Random& random) {
  if (!secret_made_ || now - *secret_made_ >= kCookieSecretLifetime) {
    random.fill(secret_.array());
    secret_made_ = now;
  }
  uint8_t source[18];
  size_t n = from.addr.wire_size();
  std::copy_n(from.addr.wire(), n, source);
  store_be16(source + n, from.port);
  return crypto::mac(crypto::bytes_of(secret_), Bytes(source, n + 2));
}

void CookieChecker::create_reply(std::span<uint8_t, kCookieReplySize> out, uint32_t receiver_index,
                                 Bytes mac1, const AddrPort& from, Instant now, Random& random) {
  crypto::Mac16 cookie = cookie_for(from, now, random);
  std::fill(out.begin(), out.end(), 0);
  store_le32(out.data(), uint32_t(MessageType::cookie_reply));
  store_le32(out.data() + cookie_reply::kReceiver, receiver_index);
  crypto::XNonce nonce;
  random.fill(nonce);
  std::copy(nonce.begin(), nonce.end(), out.data() + cookie_reply::kNonce);
  crypto::xseal(out.data() + cookie_reply::kCookie, cookie_key_, nonce, cookie, mac1);
}

void CookieSender::set_peer_public_key(const Key& peer_public) {
  mac1_key_ = mac1_key_of(peer_public);
  cookie_key_ = cookie_key_of(peer_public);
  cookie_received_.reset();
  last_mac1_.reset();
}

void CookieSender::add_macs(std::span<uint8_t> msg, Instant now) {
  size_t at1 = mac1_offset(msg.size()), at2 = mac2_offset(msg.size());
  crypto::Mac16 mac1 = crypto::mac(mac1_key_, Bytes(msg.data(), at1));
  std::copy(mac1.begin(), mac1.end(), msg.data() + at1);
  last_mac1_ = mac1;
  crypto::Mac16 mac2{};
  if (cookie_received_ && now - *cookie_received_ < kCookieUsableFor) {
    mac2 = crypto::mac(crypto::bytes_of(cookie_), Bytes(msg.data(), at2));
  }
  std::copy(mac2.begin(), mac2.end(), msg.data() + at2);
}

bool CookieSender::consume_reply(const CookieReplyView& reply, Instant now) {
  if (!last_mac1_) return false;
  crypto::XNonce nonce;
  Bytes n = reply.field(cookie_reply::kNonce, nonce.size());
  std::copy(n.begin(), n.end(), nonce.begin());
  Secret<16> cookie;
  if (!crypto::xopen(cookie.data(), cookie_key_, nonce,
                     reply.field(cookie_reply::kCookie, cookie_reply::kCookieSize), *last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_received_ = now;
  // One cookie per message sent: a second reply to the same message is ignored.
  last_mac1_.reset();
  return true;
}

}  // namespace burrow::wg
