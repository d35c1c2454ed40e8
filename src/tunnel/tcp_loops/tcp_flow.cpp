/*
 * Reads a connection's identity from raw packet bytes and decides which stack handles it. Inbound
 * packets pass through whole_segment_of() to FlowTable::route(), which looks the flow up, places
 * it if it is a new opening, or falls back to the hash. Every change of an entry's place adjusts
 * flows_on_ with it, since emptiest_loop() trusts those counts. Removal takes two steps: idle()
 * names candidates, and forget() checks each again, because a later batch may have revived it in
 * between.
 */
#include "src/tunnel/tcp_loops/tcp_flow.hpp"

#include <algorithm>
#include <utility>

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::tunnel {
namespace {

constexpr size_t kFlagsAt = 13;  // in the TCP header

// An unfragmented TCP segment with its addresses, from a whole IP packet.
struct AddressedSegment {
  IpAddress src;
  IpAddress dst;
  Bytes segment;
};

std::optional<AddressedSegment> tcp_segment_of(Bytes packet) {
  if (!packet.empty() && packet[0] >> 4 == 4) {
    auto ip = net::Ipv4View::parse(packet);
    if (!ip || ip->protocol() != net::kProtoTcp || ip->is_fragment()) return std::nullopt;
    return AddressedSegment{ip->src(), ip->dst(), ip->payload()};
  }
  auto ip = net::Ipv6View::parse(packet);
  if (!ip || ip->next_header() != net::kProtoTcp) return std::nullopt;
  return AddressedSegment{ip->src(), ip->dst(), ip->payload()};
}

}  // namespace

TcpFlow flow_of_received(const IpAddress& peer, Bytes segment) {
  return {peer, load_be16(segment.data()), load_be16(segment.data() + 2)};
}

TcpFlow flow_of_sent(const IpAddress& peer, Bytes segment) {
  return {peer, load_be16(segment.data() + 2), load_be16(segment.data())};
}

// Scales a 32-bit hash to [0, loops) without a modulo: 0x80000000 with 3 loops gives 0x180000000
// >> 32 = 1. With loops at 2^32, as TcpFlowHash passes, the hash comes back whole and the product
// still fits 64 bits.
size_t tcp_loop_of(const TcpFlow& flow, size_t loops) {
  uint32_t key = flow.local_port;
  for (uint8_t b : flow.peer.bytes()) key = key * 31 + b;
  // Fibonacci hashing: the top bits of the product spread keys that differ by small steps,
  // so the peer's port goes in last, unmixed.
  const uint64_t spread = uint32_t((key + flow.peer_port) * 0x9E3779B1u);
  return size_t((spread * loops) >> 32);
}

std::optional<WholeSegment> whole_segment_of(Bytes packet, const IpAddress& local) {
  std::optional<AddressedSegment> s = tcp_segment_of(packet);
  // The flags are byte 13, so 14 bytes are needed; that also covers the four port bytes
  // flow_of_received() reads unchecked.
  if (!s || s->dst != local || s->segment.size() <= kFlagsAt) return std::nullopt;
  return WholeSegment{flow_of_received(s->src, s->segment), opens_connection(s->segment)};
}

size_t lane_of_sent(Bytes packet, size_t lanes) {
  std::optional<AddressedSegment> s = tcp_segment_of(packet);
  if (!s || s->segment.size() < 4) return 0;
  return tcp_loop_of(flow_of_sent(s->dst, s->segment), lanes);
}

bool opens_connection(Bytes segment) {
  return segment.size() > kFlagsAt &&
         (segment[kFlagsAt] & (net::kTcpSyn | net::kTcpAck)) == net::kTcpSyn;
}

size_t FlowTable::route(const WholeSegment& segment, uint64_t batch, Instant now) {
  if (auto it = flows_.find(segment.flow); it != flows_.end()) {
    it->second.last_batch = batch;
    if (it->second.place == network_place()) count_on_network(it->first, it->second);
    return it->second.place;
  }
  const size_t loops = network_place();
  // Must come before network_room_.take(), which uses up a slot of the burst even if the flow were
  // then not stored.
  if (!segment.opens || flows_.size() >= most_flows_) return tcp_loop_of(segment.flow, loops);
  const size_t place = network_room_.take(now) ? network_place() : emptiest_loop();
  flows_.emplace(segment.flow, Place{place, batch});
  ++flows_on_[place];
  return place;
}

// A count per flow, started afresh at its first segment of a look, and the heaviest kept
// as they go: a look costs nothing however many flows the table holds.
void FlowTable::count_on_network(const TcpFlow& flow, Place& at) {
  if (at.look != look_) {
    at.look = look_;
    at.segments = 0;
  }
  ++heaviest_.total;
  // A tie keeps the earlier leader: if two flows reach 3, the second leads only at its fourth
  // segment.
  if (++at.segments <= heaviest_.segments) return;
  heaviest_.segments = at.segments;
  heaviest_.flow = flow;
}

FlowTable::Heaviest FlowTable::take_heaviest_on_network() {
  // Makes every flow's count stale at once; each resets when its next segment arrives.
  ++look_;
  return std::exchange(heaviest_, Heaviest{});
}

size_t FlowTable::emptiest_loop() const {
  // The network thread's count is last and left out; ties go to the lowest index.
  const auto loops = flows_on_.begin() + ptrdiff_t(network_place());
  return size_t(std::min_element(flows_on_.begin(), loops) - flows_on_.begin());
}

void FlowTable::move(const TcpFlow& flow, size_t to, uint64_t batch) {
  auto it = flows_.find(flow);
  if (it == flows_.end()) return;
  --flows_on_[it->second.place];
  ++flows_on_[to];
  it->second = Place{to, batch};
}

std::vector<TcpFlow> FlowTable::idle(size_t place, uint64_t since) const {
  std::vector<TcpFlow> out;
  for (const auto& [flow, at] : flows_) {
    if (at.place == place && at.last_batch < since) out.push_back(flow);
  }
  return out;
}

void FlowTable::forget(size_t place, const std::vector<TcpFlow>& flows, uint64_t batch) {
  for (const TcpFlow& flow : flows) {
    auto it = flows_.find(flow);
    // With last_batch 5, a word up to batch 4 leaves the flow and one up to 5 erases it. A flow
    // listed twice is no longer found, so the count falls once.
    if (it == flows_.end() || it->second.place != place || it->second.last_batch > batch) continue;
    flows_.erase(it);
    --flows_on_[place];
  }
}

}  // namespace burrow::tunnel
