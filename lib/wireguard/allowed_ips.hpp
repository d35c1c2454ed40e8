#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/base/ip_address.hpp"

namespace burrow::wg {

class Peer;

// Cryptokey routing: which peer owns an address, by the longest of the peers' allowed
// prefixes that contains it. Outgoing packets go to the owner of their destination;
// incoming ones are kept only if their source is owned by the peer that sent them.
// One hash table per prefix length in use, searched from the longest length down.
class AllowedIps {
 public:
  // A prefix held by another peer moves to this one.
  void insert(const IpPrefix& prefix, Peer* peer);
  void remove_peer(const Peer* peer);
  Peer* lookup(const IpAddress& address) const;
  std::vector<IpPrefix> prefixes_of(const Peer* peer) const;
  void clear();

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Length {
    int bits;  // counted over the 16-byte form, so an IPv4 /24 is 96 + 24
    bool is4;
    std::unordered_map<Key, Peer*, KeyHash> owners;
  };

  static Key masked(const Key& address, int bits);

  std::vector<Length> lengths_;  // longest first
};

}  // namespace burrow::wg
