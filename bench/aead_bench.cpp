// The WireGuard data path: the two ChaCha20-Poly1305 libraries side by side.

#include <benchmark/benchmark.h>

#include <vector>

#include "lib/base/random.hpp"
#include "lib/wireguard/crypto/aead.hpp"

namespace burrow::wg {
namespace {

Secret<32> bench_key() {
  Secret<32> k;
  SeededRandom(1).fill(k.array());
  return k;
}

template <class Key>
void seal_loop(benchmark::State& state, const Key& key) {
  size_t len = size_t(state.range(0));
  std::vector<uint8_t> buf(len + crypto::kTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    key.seal_in_place(buf.data(), len, counter++);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * len));
}

template <class SealKey, class OpenKey>
void open_loop(benchmark::State& state, const SealKey& sealer, const OpenKey& opener) {
  size_t len = size_t(state.range(0));
  std::vector<uint8_t> sealed(len + crypto::kTagSize, 0x5a);
  sealer.seal_in_place(sealed.data(), len, 9);
  std::vector<uint8_t> buf(sealed.size());
  for (auto _ : state) {
    // The copy restores the ciphertext that the last open turned into plaintext.
    std::copy(sealed.begin(), sealed.end(), buf.begin());
    if (!opener.open_in_place(buf.data(), buf.size(), 9)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * len));
}

void BM_SodiumSeal(benchmark::State& state) {
  seal_loop(state, crypto::SodiumTransportKey(bench_key()));
}
void BM_EvpSeal(benchmark::State& state) {
  seal_loop(state, crypto::EvpTransportKey(bench_key(), crypto::EvpTransportKey::Direction::seal));
}
void BM_SodiumOpen(benchmark::State& state) {
  crypto::SodiumTransportKey k(bench_key());
  open_loop(state, k, k);
}
void BM_EvpOpen(benchmark::State& state) {
  open_loop(state, crypto::SodiumTransportKey(bench_key()),
            crypto::EvpTransportKey(bench_key(), crypto::EvpTransportKey::Direction::open));
}
// Around the sizes where one library overtakes the other, and a full packet.
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {64, 128, 256, 384, 512, 768, 1024, 1420}) b->Arg(n);
}
BENCHMARK(BM_SodiumSeal)->Apply(sizes);
BENCHMARK(BM_EvpSeal)->Apply(sizes);
BENCHMARK(BM_SodiumOpen)->Apply(sizes);
BENCHMARK(BM_EvpOpen)->Apply(sizes);

}  // namespace
}  // namespace burrow::wg
