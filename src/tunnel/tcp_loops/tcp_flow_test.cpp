#include "src/tunnel/tcp_loops/tcp_flow.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/testing/packets.hpp"

namespace burrow::tunnel {
namespace {

using namespace burrow::net::testing;

// A bare 20-byte TCP header with these ports and flags.
Buffer tcp_header(uint16_t src, uint16_t dst, uint8_t flags = 0x10) {
  Buffer out(20);
  store_be16(out.data(), src);
  store_be16(out.data() + 2, dst);
  out[12] = 5 << 4;
  out[13] = flags;
  return out;
}

TEST(TcpFlow, OnlyWholeSegmentsToUsTakeTheFastPath) {
  const IpAddress us = ip("10.0.0.2"), peer = ip("10.0.0.1");
  const IpAddress us6 = ip("fd00::2"), peer6 = ip("fd00::1");
  const Buffer seg = tcp_header(40000, 8080);
  struct Case {
    const char* what;
    Buffer packet;
    IpAddress local;
    bool fast;
    bool opens = false;
  };
  const Case cases[] = {
      {"a TCP segment to us", ipv4(peer, us, net::kProtoTcp, seg, {.df = true}), us, true},
      {"a SYN", ipv4(peer, us, net::kProtoTcp, tcp_header(40000, 8080, 0x02)), us, true, true},
      {"a SYN-ACK", ipv4(peer, us, net::kProtoTcp, tcp_header(40000, 8080, 0x12)), us, true},
      {"to another address", ipv4(peer, ip("10.0.0.9"), net::kProtoTcp, seg), us, false},
      {"a first fragment", ipv4(peer, us, net::kProtoTcp, seg, {.mf = true}), us, false},
      {"a later fragment", ipv4(peer, us, net::kProtoTcp, seg, {.offset = 1480}), us, false},
      {"UDP", ipv4(peer, us, net::kProtoUdp, seg), us, false},
      {"flags cut off", ipv4(peer, us, net::kProtoTcp, Bytes(seg).first(13)), us, false},
      {"a bad IP header", Buffer(20, 0x45), us, false},
      {"empty", Buffer{}, us, false},
      {"IPv6 TCP to us", ipv6(peer6, us6, net::kProtoTcp, seg), us6, true},
      {"IPv6 behind a fragment header",
       ipv6(peer6, us6, net::kIpv6Fragment, v6_fragment(net::kProtoTcp, 0, false, 7, seg)), us6,
       false},
  };
  for (const Case& c : cases) {
    const auto segment = whole_segment_of(c.packet, c.local);
    ASSERT_EQ(segment.has_value(), c.fast) << c.what;
    if (!segment) continue;
    EXPECT_EQ(segment->flow, (TcpFlow{c.local.is4() ? peer : peer6, 40000, 8080})) << c.what;
    EXPECT_EQ(segment->opens, c.opens) << c.what;
  }
}

TEST(TcpFlow, PortsInARowOrInStepsOfTwoHashOverEveryLoop) {
  for (uint16_t step : {1, 2}) {
    for (size_t loops : {2, 3, 4}) {
      std::set<size_t> seen;
      for (uint16_t i = 0; i < loops * 2; ++i) {
        const size_t loop =
            tcp_loop_of({ip("192.168.4.1"), uint16_t(40000 + i * step), 5201}, loops);
        EXPECT_LT(loop, loops);
        seen.insert(loop);
      }
      EXPECT_EQ(seen.size(), loops) << "step " << step << ", " << loops << " loops";
    }
  }
}

// What this side sends keeps to one lane per connection, whatever its flags or length; the
// lane is that of the connection seen from the other way, so it spreads as loops do.
TEST(TcpFlow, SentSegmentsOfOneConnectionShareALane) {
  const IpAddress us = ip("10.0.0.2"), peer = ip("10.0.0.1");
  constexpr size_t kLanes = 16;
  std::set<size_t> lanes;
  for (uint16_t port = 40000; port < 40032; port += 2) {
    const size_t lane =
        lane_of_sent(ipv4(us, peer, net::kProtoTcp, tcp_header(8080, port)), kLanes);
    EXPECT_EQ(lane, tcp_loop_of({peer, port, 8080}, kLanes));
    Buffer syn_ack = ipv4(us, peer, net::kProtoTcp, tcp_header(8080, port, 0x12), {.df = true});
    EXPECT_EQ(lane_of_sent(syn_ack, kLanes), lane);
    Buffer data = tcp_header(8080, port, 0x18);
    data.resize(1400, 0xab);
    EXPECT_EQ(lane_of_sent(ipv4(us, peer, net::kProtoTcp, data), kLanes), lane);
    lanes.insert(lane);
  }
  EXPECT_GE(lanes.size(), 8u) << "16 connections in a row crowd into a few lanes";
  const IpAddress us6 = ip("fd00::2"), peer6 = ip("fd00::1");
  EXPECT_EQ(lane_of_sent(ipv6(us6, peer6, net::kProtoTcp, tcp_header(8080, 40000)), kLanes),
            tcp_loop_of({peer6, 40000, 8080}, kLanes));
  // Everything else keeps to lane 0: its order is kept too, as one lane.
  const Buffer seg = tcp_header(8080, 40000);
  for (const Buffer& other :
       {ipv4(us, peer, net::kProtoUdp, seg), ipv4(us, peer, net::kProtoTcp, seg, {.offset = 1480}),
        ipv4(us, peer, net::kProtoTcp, Bytes(seg).first(3)), Buffer{}}) {
    EXPECT_EQ(lane_of_sent(other, kLanes), 0u);
  }
}

TcpFlow flow(uint16_t peer_port) {
  return {ip("192.168.4.1"), peer_port, 5201};
}
const Instant kNow = Clock::now();

TEST(FlowTable, NewFlowsGoToTheLeastLoadedLoopAndStayThere) {
  FlowTable table(2, 100);
  // Ports that one hash would put on one loop still spread evenly.
  std::vector<TcpFlow> flows;
  for (uint16_t port = 40000; flows.size() < 4; port += 2) {
    if (tcp_loop_of(flow(port), 2) == 0) flows.push_back(flow(port));
  }
  std::vector<size_t> placed;
  for (const TcpFlow& f : flows) placed.push_back(table.route({f, true}, 1, kNow));
  EXPECT_EQ(table.flows_on(0), 2u);
  EXPECT_EQ(table.flows_on(1), 2u);
  for (size_t i = 0; i < flows.size(); ++i) {
    EXPECT_EQ(table.route({flows[i], false}, 2, kNow), placed[i]);
    EXPECT_EQ(table.route({flows[i], true}, 3, kNow), placed[i]) << "a SYN sent again";
  }
  // What the table does not hold goes to its hashed loop, and is not taken in.
  EXPECT_EQ(table.route({flow(50001), false}, 4, kNow), tcp_loop_of(flow(50001), 2));
  EXPECT_EQ(table.size(), 4u);
}

TEST(FlowTable, AFlowGoesOnlyWhenNothingOfItCanStillBeOnItsWay) {
  FlowTable table(2, 100);
  const size_t loop = table.route({flow(40000), true}, 1, kNow);
  table.route({flow(40000), false}, 5, kNow);
  EXPECT_EQ(table.idle(loop, 5), std::vector<TcpFlow>{}) << "taken in batch 5";
  EXPECT_EQ(table.idle(loop, 6), std::vector<TcpFlow>{flow(40000)});
  // The loop knew nothing of it after batch 4, but batch 5 took it there again.
  table.forget(loop, {flow(40000)}, 4);
  EXPECT_EQ(table.size(), 1u);
  table.forget(1 - loop, {flow(40000)}, 9);
  EXPECT_EQ(table.size(), 1u) << "another loop's word counts for nothing";
  table.forget(loop, {flow(40000)}, 5);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.flows_on(loop), 0u);
}

// With room on the network thread a new flow goes there, and is counted and forgotten
// there as on a loop; the loops take only what it has no room for.
TEST(FlowTable, NewFlowsStayOnTheNetworkThreadWhileItHasRoom) {
  FlowTable table(2, 100);
  const BusyGauge idle([] { return Duration{}; });
  table.give_network_room(NetworkRoom(idle));
  const size_t network = table.network_place();
  EXPECT_EQ(network, 2u);
  EXPECT_EQ(table.route({flow(40000), true}, 1, kNow), network);
  EXPECT_EQ(table.route({flow(40001), true}, 1, kNow), network);
  EXPECT_LT(table.route({flow(40002), true}, 1, kNow), network) << "no room left in the burst";
  EXPECT_EQ(table.route({flow(40000), false}, 2, kNow), network);
  EXPECT_EQ(table.flows_on(network), 2u);
  // A flow the table does not hold never goes there: only a loop answers it.
  EXPECT_LT(table.route({flow(50001), false}, 3, kNow + NetworkRoom::kBurst), network);
  table.forget(network, {flow(40000), flow(40001)}, 3);
  EXPECT_EQ(table.flows_on(network), 0u);
  EXPECT_EQ(table.size(), 1u);
}

// The network thread's segments are counted per flow between looks; a flow that moves
// goes on to its loop, counted there, and a sweep of its loop may forget it only after
// the batch it moved in.
TEST(FlowTable, CountsTheNetworkThreadsHeaviestFlowAndMovesIt) {
  FlowTable table(2, 100);
  const BusyGauge idle([] { return Duration{}; });
  table.give_network_room(NetworkRoom(idle));
  const size_t network = table.network_place();
  ASSERT_EQ(table.route({flow(40000), true}, 1, kNow), network);
  ASSERT_EQ(table.route({flow(40001), true}, 1, kNow), network);
  for (int i = 0; i < 5; ++i) table.route({flow(40001), false}, 2, kNow);
  table.route({flow(40000), false}, 2, kNow);
  const FlowTable::Heaviest first = table.take_heaviest_on_network();
  EXPECT_EQ(first.flow, flow(40001));
  EXPECT_EQ(first.segments, 5u);  // the SYNs that made the flows are not counted
  EXPECT_EQ(first.total, 6u);
  // A look starts the counts afresh.
  table.route({flow(40000), false}, 3, kNow);
  const FlowTable::Heaviest second = table.take_heaviest_on_network();
  EXPECT_EQ(second.flow, flow(40000));
  EXPECT_EQ(second.segments, 1u);
  EXPECT_EQ(second.total, 1u);
  EXPECT_EQ(table.take_heaviest_on_network().total, 0u);

  table.route({flow(40002), true}, 3, kNow + NetworkRoom::kBurst);  // to the network thread
  const size_t to = table.emptiest_loop();
  table.move(flow(40001), to, 4);
  EXPECT_EQ(table.flows_on(network), 2u);
  EXPECT_EQ(table.flows_on(to), 1u);
  EXPECT_EQ(table.route({flow(40001), false}, 4, kNow), to);
  EXPECT_EQ(table.take_heaviest_on_network().total, 0u) << "a loop's segments are not counted";
  table.forget(to, {flow(40001)}, 3);
  EXPECT_EQ(table.flows_on(to), 1u) << "the loop has not taken the batch it moved in";
  table.forget(to, {flow(40001)}, 4);
  EXPECT_EQ(table.flows_on(to), 0u);
}

TEST(FlowTable, AFullTableHashesNewFlows) {
  FlowTable table(4, 2);
  table.route({flow(1), true}, 1, kNow);
  table.route({flow(2), true}, 1, kNow);
  EXPECT_EQ(table.route({flow(3), true}, 1, kNow), tcp_loop_of(flow(3), 4));
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace burrow::tunnel
