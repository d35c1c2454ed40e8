#include "lib/wireguard/allowed_ips.hpp"

#include <algorithm>
#include <cstring>

namespace burrow::wg {

size_t AllowedIps::KeyHash::operator()(const Key& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
  return size_t(h ^ (h >> 31));
}

AllowedIps::Key AllowedIps::masked(const Key& address, int bits) {
  Key out{};
  int whole = bits / 8;
  std::copy_n(address.begin(), whole, out.begin());
  if (bits % 8) out[whole] = uint8_t(address[whole] & (0xff00 >> (bits % 8)));
  return out;
}

void AllowedIps::insert(const IpPrefix& prefix, Peer* peer) {
  const bool is4 = prefix.addr.is4();
  const int bits = prefix.bits + (is4 ? 96 : 0);
  auto it = std::find_if(lengths_.begin(), lengths_.end(),
                         [&](const Length& l) { return l.bits == bits && l.is4 == is4; });
  if (it == lengths_.end()) {
    auto at = std::find_if(lengths_.begin(), lengths_.end(),
                           [&](const Length& l) { return l.bits < bits; });
    it = lengths_.insert(at, Length{bits, is4, {}});
  }
  it->owners[masked(prefix.addr.bytes(), bits)] = peer;
}

void AllowedIps::remove_peer(const Peer* peer) {
  for (Length& l : lengths_)
    std::erase_if(l.owners, [&](const auto& e) { return e.second == peer; });
  std::erase_if(lengths_, [](const Length& l) { return l.owners.empty(); });
}

Peer* AllowedIps::lookup(const IpAddress& address) const {
  for (const Length& l : lengths_) {
    if (l.is4 != address.is4()) continue;
    auto it = l.owners.find(masked(address.bytes(), l.bits));
    if (it != l.owners.end()) return it->second;
  }
  return nullptr;
}

std::vector<IpPrefix> AllowedIps::prefixes_of(const Peer* peer) const {
  std::vector<IpPrefix> out;
  for (const Length& l : lengths_) {
    for (const auto& [key, owner] : l.owners) {
      if (owner != peer) continue;
      IpAddress a =
          l.is4 ? IpAddress::v4({key[12], key[13], key[14], key[15]}) : IpAddress::v6(key);
      out.push_back(IpPrefix{a, l.is4 ? l.bits - 96 : l.bits});
    }
  }
  return out;
}

void AllowedIps::clear() {
  lengths_.clear();
}

}  // namespace burrow::wg
