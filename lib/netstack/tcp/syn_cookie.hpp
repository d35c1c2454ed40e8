#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/base/secret.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// What a SYN asked for, as far as a SYN cookie can carry it.
struct CookieParams {
  uint16_t mss = 536;             // the peer's MSS, rounded down to a table value
  bool timestamps = false;        // the SYN carried timestamps; the rest need them
  std::optional<uint8_t> wscale;  // the peer's window-scale shift, capped
  bool sack_permitted = false;
};

// SYN cookies (RFC 4987 §3.6): when the SYN queue is full, the SYN-ACK's ISN encodes the
// connection so that nothing is kept until the handshake's final ACK returns it.
//
// ISN layout, high to low: 2 bits of a 64-second counter, 3 bits MSS index, 27 bits of a
// SipHash-2-4 MAC over the 4-tuple, the peer's ISN, the full counter, the MSS index and
// the option bits. With timestamps, window scale and SACK-permitted ride in the low 6
// bits of our TSval (4 bits shift, 15 meaning none; 1 bit SACK) and come back in TSecr;
// the MAC covers them, so they cannot be altered. Without timestamps those options are
// lost, as on every stack that uses cookies. A cookie is valid for the counter it was
// made in and the two after it: from 128 to 192 seconds.
class SynCookies {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr std::array<uint16_t, 8> kMssTable = {88,   536,  1024, 1220,
                                                        1340, 1360, 1380, 1460};

  struct Issued {
    Seq isn;                        // our ISN for the SYN-ACK
    std::optional<uint32_t> tsval;  // our TSval for the SYN-ACK when timestamps are on
  };

  explicit SynCookies(Random& random);
  explicit SynCookies(const std::array<uint8_t, kKeySize>& key) : key_(key) {}

  // The cookie for a SYN from `remote` to `local` with sequence number `peer_isn`.
  // `ts_now` is the connection's timestamp clock (used only with timestamps).
  Issued make(const AddrPort& local, const AddrPort& remote, Seq peer_isn,
              const CookieParams& params, Instant now, uint32_t ts_now) const;

  // Checks the ACK completing a handshake: `seg_seq` and `seg_ack` its sequence and
  // acknowledgement numbers, `tsecr` its echoed timestamp if it had the option. Returns
  // what the SYN asked for, or nothing when the cookie is forged, altered or expired.
  std::optional<CookieParams> check(const AddrPort& local, const AddrPort& remote, Seq seg_seq,
                                    Seq seg_ack, std::optional<uint32_t> tsecr, Instant now) const;

 private:
  uint32_t mac(const AddrPort& local, const AddrPort& remote, Seq peer_isn, uint32_t counter,
               uint32_t mss_index, uint32_t option_bits) const;

  Secret<kKeySize> key_;
};

}  // namespace burrow::net
