#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/tcp/tcp_context.hpp"
#include "src/tunnel/tcp_loops/network_room.hpp"

namespace burrow::tunnel {

// One TCP connection as the network thread tells them apart; this side's address is the
// tunnel's own.
struct TcpFlow {
  IpAddress peer;
  uint16_t peer_port = 0;
  uint16_t local_port = 0;
  friend bool operator==(const TcpFlow&, const TcpFlow&) = default;
};

// The flow of a connection of the tunnel's TCP.
inline TcpFlow flow_of(const net::FourTuple& tuple) {
  return {tuple.remote_addr, tuple.remote_port, tuple.local_port};
}

// The flow of a TCP segment from `peer` (its port first), and of one of ours to `peer`,
// sent or quoted back in an ICMP error (our port first). The segment holds at least the
// two ports.
TcpFlow flow_of_received(const IpAddress& peer, Bytes segment);
TcpFlow flow_of_sent(const IpAddress& peer, Bytes segment);

// A loop for a flow that the table does not hold: the same for every packet of the flow
// and every ICMP error about it. Ports that follow each other (or go in steps of two)
// land on different loops.
size_t tcp_loop_of(const TcpFlow& flow, size_t loops);

struct TcpFlowHash {
  size_t operator()(const TcpFlow& f) const { return tcp_loop_of(f, size_t(1) << 32); }
};

// An inbound IP packet that a TCP loop's own stack can take whole: an unfragmented TCP
// segment, with no IPv6 extension header, to `local`. Anything else (fragments, other
// protocols, a packet too short to say) gives nothing and goes through the main stack.
struct WholeSegment {
  TcpFlow flow;
  bool opens = false;  // a SYN without ACK: the peer opens a connection
};
std::optional<WholeSegment> whole_segment_of(Bytes packet, const IpAddress& local);
// A lane for a packet this side sends: the same for every segment of one TCP connection,
// 0 for anything else (UDP, ICMP, fragments, a packet too short to say).
size_t lane_of_sent(Bytes packet, size_t lanes);
// Whether a TCP segment is a SYN without ACK; false when it is too short to say.
bool opens_connection(Bytes segment);

// Which loop each TCP connection lives on, or whether it lives on the network thread's
// own stack (place network_place(), while that has room: NetworkRoom). A SYN of a flow it
// does not hold puts the flow there, or else on the loop with the fewest; the flow's
// packets then go there until its stack no longer knows it. A hash would do without the
// table, but the peer's ports are random, and four streams then often share a loop.
//
// Packets cross to loops in numbered batches, each loop taking its batches in order. A
// flow is forgotten only when its loop, having taken every batch up to some number, knew
// nothing of it, and no later batch took it there: so no packet of it is on its way, and
// the next one, a SYN most likely, is a new flow. The network thread's stack takes each
// packet at once, in the batch being gathered.
class FlowTable {
 public:
  FlowTable(size_t loops, size_t most_flows)
      : flows_(&pool_), flows_on_(loops + 1), most_flows_(most_flows) {}

  // The place of the network thread's stack, after the loops'.
  size_t network_place() const { return flows_on_.size() - 1; }
  // Where the network thread's stack has room, from now on.
  void give_network_room(NetworkRoom room) { network_room_ = room; }

  // The place for a segment that will cross in batch `batch` (or later), at `now`. Without
  // room in the table a new flow goes to its hashed loop.
  size_t route(const WholeSegment& segment, uint64_t batch, Instant now);
  // The flows in `place` that no batch since `since` has taken there.
  std::vector<TcpFlow> idle(size_t place, uint64_t since) const;
  // The stack in `place`, having taken every batch up to `batch`, knew none of `flows`.
  void forget(size_t place, const std::vector<TcpFlow>& flows, uint64_t batch);

  // The loop with the fewest flows.
  size_t emptiest_loop() const;
  // `flow`, which the table holds, lives on loop `to` from batch `batch` on.
  void move(const TcpFlow& flow, size_t to, uint64_t batch);
  // Of the segments routed to the network thread's stack since the last call, how many
  // there were, and which flow brought the most and how many.
  struct Heaviest {
    TcpFlow flow;
    uint32_t segments = 0;
    uint32_t total = 0;
  };
  Heaviest take_heaviest_on_network();

  size_t size() const { return flows_.size(); }
  size_t flows_on(size_t place) const { return flows_on_[place]; }

 private:
  struct Place {
    size_t place;
    uint64_t last_batch;
    // On the network thread's stack: the segments since look `look`.
    uint32_t segments = 0;
    uint32_t look = 0;
  };
  void count_on_network(const TcpFlow& flow, Place& at);
  // The entries of a burst of connections come from a pool of their own, packed together:
  // from the heap, each would land between the burst's other allocations and keep those
  // pages resident until the flow goes (17.5 MiB resident against 13.6 with the pool, once
  // 10 000 relayed connections had closed).
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_map<TcpFlow, Place, TcpFlowHash> flows_;
  std::vector<size_t> flows_on_;  // per place
  size_t most_flows_;
  NetworkRoom network_room_;
  Heaviest heaviest_;  // since look look_
  uint32_t look_ = 0;
};

}  // namespace burrow::tunnel
