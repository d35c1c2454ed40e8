#include "lib/netstack/tcp/syn_cookie.hpp"

#include <sodium.h>

#include <chrono>
#include <cstring>

#include "lib/base/bytes.hpp"
#include "lib/netstack/tcp/isn.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net {
namespace {

static_assert(SynCookies::kKeySize == crypto_shorthash_KEYBYTES);

constexpr auto kCounterPeriod = std::chrono::seconds(64);
constexpr uint32_t kMaxAge = 2;  // counter periods a cookie outlives its own
constexpr uint32_t kMacBits = 27;
constexpr uint32_t kMacMask = (1u << kMacBits) - 1;
// Option bits in TSval: low 4 the window-scale shift (15: none), then SACK-permitted.
constexpr uint32_t kOptionMask = 0x3f;
constexpr uint32_t kNoWindowScale = 15;
constexpr uint32_t kSackBit = 0x10;
// Stands for "no timestamps" in the MAC: outside the 6 bits TSval can carry.
constexpr uint32_t kNoTimestamps = 0x100;

uint32_t counter_at(Instant now) {
  return uint32_t(now.time_since_epoch() / kCounterPeriod);
}

uint32_t mss_index(uint16_t mss) {
  uint32_t index = 0;
  for (uint32_t i = 0; i < SynCookies::kMssTable.size(); ++i) {
    if (SynCookies::kMssTable[i] <= mss) index = i;
  }
  return index;
}

uint32_t option_bits(const CookieParams& p) {
  if (!p.timestamps) return kNoTimestamps;
  const uint32_t shift = p.wscale ? std::min<uint32_t>(*p.wscale, kMaxWindowShift) : kNoWindowScale;
  return shift | (p.sack_permitted ? kSackBit : 0);
}

}  // namespace

SynCookies::SynCookies(Random& random) {
  random.fill(key_.array());
}

uint32_t SynCookies::mac(const AddrPort& local, const AddrPort& remote, Seq peer_isn,
                         uint32_t counter, uint32_t mss_index, uint32_t option_bits) const {
  uint8_t input[36 + 4 + 4 + 4];
  const auto tuple = tuple_bytes(local, remote);
  std::memcpy(input, tuple.data(), tuple.size());
  store_be32(input + 36, peer_isn.value);
  store_be32(input + 40, counter);
  store_be32(input + 44, mss_index << 16 | option_bits);
  uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, input, sizeof input, key_.data());
  return load_le32(hash) & kMacMask;
}

SynCookies::Issued SynCookies::make(const AddrPort& local, const AddrPort& remote, Seq peer_isn,
                                    const CookieParams& params, Instant now,
                                    uint32_t ts_now) const {
  const uint32_t counter = counter_at(now);
  const uint32_t index = mss_index(params.mss);
  const uint32_t options = option_bits(params);
  Issued out;
  out.isn = Seq((counter & 3) << 30 | index << kMacBits |
                mac(local, remote, peer_isn, counter, index, options));
  if (params.timestamps) {
    // Replace the low bits of the clock, stepping back rather than forward so TSval
    // never runs ahead of the connection's timestamp clock.
    uint32_t tsval = (ts_now & ~kOptionMask) | options;
    if (int32_t(tsval - ts_now) > 0) tsval -= kOptionMask + 1;
    out.tsval = tsval;
  }
  return out;
}

std::optional<CookieParams> SynCookies::check(const AddrPort& local, const AddrPort& remote,
                                              Seq seg_seq, Seq seg_ack,
                                              std::optional<uint32_t> tsecr, Instant now) const {
  const uint32_t cookie = (seg_ack - 1).value;
  const uint32_t index = cookie >> kMacBits & 7;
  const uint32_t options = tsecr ? (*tsecr & kOptionMask) : kNoTimestamps;
  const uint32_t current = counter_at(now);
  bool valid = false;
  for (uint32_t age = 0; age <= kMaxAge && !valid; ++age) {
    const uint32_t counter = current - age;
    valid = (counter & 3) == cookie >> 30 &&
            mac(local, remote, seg_seq - 1, counter, index, options) == (cookie & kMacMask);
  }
  if (!valid) return std::nullopt;

  CookieParams params;
  params.mss = kMssTable[index];
  params.timestamps = tsecr.has_value();
  if (params.timestamps) {
    const uint32_t shift = options & 0xf;
    if (shift != kNoWindowScale) {
      if (shift > kMaxWindowShift) return std::nullopt;
      params.wscale = uint8_t(shift);
    }
    params.sack_permitted = (options & kSackBit) != 0;
  }
  return params;
}

}  // namespace burrow::net
