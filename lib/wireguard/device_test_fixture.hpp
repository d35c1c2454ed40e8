#pragma once

// Two devices in one process, joined by a lossless in-memory network, on a fake clock.

#include <functional>
#include <string>
#include <vector>

#include "lib/base/random.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "lib/wireguard/device.hpp"

namespace burrow::wg::testing {

class RecordingLog final : public DeviceLog {
 public:
  void verbose(std::string_view m) override { lines.push_back("DEBUG " + std::string(m)); }
  void error(std::string_view m) override { lines.push_back("ERROR " + std::string(m)); }
  int count(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

class FakeWall final : public WallClock {
 public:
  WallTime now() override { return t; }
  WallTime t{std::chrono::seconds(1700000000)};
};

struct Node {
  Node(uint64_t seed, AddrPort address, IpAddress tunnel)
      : random(seed), device(log, random, wall), address(address), tunnel(tunnel) {
    SeededRandom keys(seed * 7919);
    private_key = crypto::generate_private_key(keys);
    public_key = crypto::public_key_of(private_key);
  }
  RecordingLog log;
  SeededRandom random;
  FakeWall wall;
  Device device;
  AddrPort address;
  IpAddress tunnel;
  Secret<32> private_key;
  Key public_key;
};

// An IPv4 packet from `src` to `dst` whose payload starts with `tag`.
inline Packet ip_packet(const IpAddress& src, const IpAddress& dst, uint32_t tag,
                        size_t size = 100) {
  Packet p(size);
  uint8_t* b = p.push_back(size);
  std::fill(b, b + size, uint8_t(tag));
  b[0] = 0x45;
  b[1] = 0;
  store_be16(b + 2, uint16_t(size));
  b[8] = 64;
  b[9] = 17;
  std::copy_n(src.v4_bytes(), 4, b + 12);
  std::copy_n(dst.v4_bytes(), 4, b + 16);
  store_be32(b + 20, tag);
  return p;
}

inline uint32_t tag_of(const Packet& p) {
  return load_be32(p.data() + 20);
}

class TwoDevices {
 public:
  // a is the client (with `keepalive` seconds of persistent keepalive), b the server.
  explicit TwoDevices(bool psk = false, uint16_t keepalive = 0)
      : a(1, {IpAddress::v4({192, 0, 2, 1}), 40000}, IpAddress::v4({10, 0, 0, 1})),
        b(2, {IpAddress::v4({192, 0, 2, 2}), 51820}, IpAddress::v4({10, 0, 0, 2})) {
    Secret<32> shared;
    if (psk) SeededRandom(99).fill(shared.array());
    configure(a, b, psk ? &shared : nullptr, keepalive, true);
    configure(b, a, psk ? &shared : nullptr, 0, false);
  }

  void configure(Node& self, const Node& peer, const Secret<32>* psk, uint16_t keepalive,
                 bool with_endpoint) {
    ParsedConfig c;
    c.ops.push_back(op::PrivateKey{self.private_key});
    c.ops.push_back(op::PeerSelect{peer.public_key});
    if (psk) c.ops.push_back(op::PeerPresharedKey{*psk});
    c.ops.push_back(op::PeerAllowedIp{IpPrefix{peer.tunnel, 32}});
    if (with_endpoint) c.ops.push_back(op::PeerEndpoint{peer.address});
    c.ops.push_back(op::PeerPersistentKeepalive{keepalive});
    auto st = self.device.apply(c, now);
    if (!st) std::abort();
  }

  void up() {
    a.device.up(now);
    b.device.up(now);
    pump();
  }

  // Moves datagrams between the two until none is left. `lose` may drop some.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Node* from : {&a, &b}) {
        while (auto d = from->device.take_outbound()) {
          moved = true;
          sent.push_back({from == &a ? 'a' : 'b', d->bytes.size(), now});
          Node* to = d->to == a.address ? &a : d->to == b.address ? &b : nullptr;
          if (to == nullptr || (lose && lose(*from, *d))) continue;
          to->device.put_inbound(std::move(d->bytes), from->address, now);
        }
      }
    }
    for (Node* n : {&a, &b}) {
      while (auto p = n->device.take_inbound()) (n == &a ? got_a : got_b).push_back(tag_of(*p));
    }
  }

  // Runs both devices' timers up to `d` from now, in deadline order.
  void advance(Duration d) {
    Instant end = now + d;
    for (;;) {
      Instant next = std::min(a.device.next_deadline(), b.device.next_deadline());
      if (next > end) break;
      set_time(std::max(next, now));
      a.device.on_timer(now);
      b.device.on_timer(now);
      pump();
      // A deadline that on_timer() leaves in the past would make its caller spin.
      if (a.device.next_deadline() <= now || b.device.next_deadline() <= now) std::abort();
    }
    set_time(end);
  }

  void set_time(Instant t) {
    a.wall.t += std::chrono::duration_cast<WallTime::duration>(t - now);
    b.wall.t = a.wall.t;
    now = t;
  }

  void send(Node& from, const Node& to, uint32_t tag, size_t size = 100) {
    from.device.put_outbound(ip_packet(from.tunnel, to.tunnel, tag, size), now);
    pump();
  }

  struct Sent {
    char from;
    size_t size;
    Instant at;
  };
  int count_sent(char from, size_t size) const {
    int n = 0;
    for (const Sent& s : sent) n += s.from == from && s.size == size;
    return n;
  }

  Instant now = Instant() + std::chrono::hours(1);
  Node a, b;
  std::vector<uint32_t> got_a, got_b;
  std::vector<Sent> sent;
  std::function<bool(const Node& from, const Datagram& d)> lose;
};

}  // namespace burrow::wg::testing
