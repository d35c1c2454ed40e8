#include "lib/wireguard/crypto/tai64n.hpp"

#include "lib/base/bytes.hpp"

namespace burrow::wg::crypto {

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since_epoch = t.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  Tai64n out;
  store_be64(out.data(), 0x400000000000000aULL + uint64_t(secs.count()));
  store_be32(out.data() + 8, uint32_t(nanos) & ~((1u << 24) - 1));
  return out;
}

}  // namespace burrow::wg::crypto
