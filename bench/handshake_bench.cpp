// Complete handshakes per second: both sides' work, macs included.

#include <benchmark/benchmark.h>

#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "lib/wireguard/noise.hpp"

namespace burrow::wg {
namespace {

void BM_Handshake(benchmark::State& state) {
  SeededRandom random(5);
  Identity ini(crypto::generate_private_key(random)), res(crypto::generate_private_key(random));
  Handshake hi(res.public_key), hr(ini.public_key);
  hi.set_identity(&ini);
  hr.set_identity(&res);
  CookieSender si, sr;
  si.set_peer_public_key(res.public_key);
  sr.set_peer_public_key(ini.public_key);
  CookieChecker ci, cr;
  ci.set_public_key(ini.public_key);
  cr.set_public_key(res.public_key);
  Instant now = Instant() + std::chrono::hours(1);
  crypto::Tai64n ts{};
  uint32_t index = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(25);  // past the initiation flood limit
    for (size_t i = ts.size(); i-- > 0 && ++ts[i] == 0;) {
    }
    std::array<uint8_t, kInitiationSize> m1;
    std::array<uint8_t, kResponseSize> m2;
    bool ok = hi.create_initiation(m1, ++index, ts, random);
    si.add_macs(m1, now);
    ok = ok && cr.mac1_valid(m1);
    auto opened = open_initiation(res, *InitiationView::parse(m1));
    ok = ok && opened && hr.consume_initiation(*opened, now);
    ok = ok && hr.create_response(m2, ++index, random);
    sr.add_macs(m2, now);
    ok = ok && ci.mac1_valid(m2) && hi.consume_response(*ResponseView::parse(m2));
    ok = ok && hi.derive_keys() && hr.derive_keys();
    if (!ok) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake);

}  // namespace
}  // namespace burrow::wg
