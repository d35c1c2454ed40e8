#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/icmp/echo_socket.hpp"
#include "lib/netstack/ip/ip_layer.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/udp/udp_socket.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

using burrow::kTunnelMtu;

// The user-space TCP/IP stack: one point-to-point interface with one address, its IP
// layer, ICMP echo sockets, UDP, and a slot for TCP. It is pure: packets and the current
// time go in, packets and the next deadline come out. Everything runs on one thread.
//
// As a PacketDevice it is the tunnel's end: put_inbound() takes a packet from the peer,
// take_outbound() gives the next packet for the peer.
class Stack final : public PacketDevice {
 public:
  // Fails when the MTU cannot carry the address family (IPv6 needs 1280, IPv4 576).
  static Result<std::unique_ptr<Stack>> create(const IpAddress& local, const IpAddress& dns,
                                               int mtu, Random& random);

  // PacketDevice.
  int mtu() const override { return mtu_; }
  void put_inbound(Packet packet, Instant now) override { put_inbound(packet.bytes(), now); }
  std::optional<Packet> take_outbound() override { return ip_.take_outbound(); }
  void on_outbound(std::function<void()> callback) override;
  // Called when a socket call may have moved next_deadline() earlier. With on_outbound,
  // this tells the stack's runner all it must act on between packets and timers.
  void on_deadline_moved(std::function<void()> callback) { deadline_moved_ = std::move(callback); }

  // One packet from the tunnel, at `now`.
  void put_inbound(Bytes packet, Instant now);
  Instant next_deadline() const;
  void on_timer(Instant now);
  // Every inbound packet comes through a link that authenticates each byte, as a WireGuard
  // tunnel does: TCP and UDP then skip their checksums, which prove less than the tag
  // already checked. (Kernels trust such links the same way.)
  void set_link_authenticated(bool on) { ip_.set_link_authenticated(on); }
  // The tunnel has a new session after the peer had gone silent, say: TCP resends what
  // waits out its back-off now instead of at the end of it.
  void on_path_restored(Instant now);
  // The device below has fallen behind what the stack sent, or caught up: TCP holds its
  // data back meanwhile (Transport::hold_output).
  void hold_output(bool held, Instant now);
  // The stack's time, which its layers read: the latest that packets, timers and
  // advance_time() brought. Socket calls run at this time.
  Instant now() const { return time_.now(); }
  // Tells the stack the time without anything else happening (before socket calls).
  void advance_time(Instant now) { time_.advance(now); }

  // TCP plugs in here: it receives protocol-6 packets and ICMP errors about its segments,
  // and sends through ip_sender(). nullptr detaches.
  void attach_tcp(Transport* tcp);
  IpSender& ip_sender() { return ip_; }
  bool owns(const IpAddress& a) const { return ip_.owns(a); }
  bool routes(const IpAddress& dst) const { return ip_.routes(dst); }
  const IpAddress& local_address() const { return ip_.local(); }
  // Kept for name lookups inside the tunnel; the program gives only address texts.
  const IpAddress& dns_server() const { return dns_; }

  EchoSockets& echo() { return echo_; }
  UdpLayer& udp() { return udp_; }
  const DropCounters& drops() const { return ip_.drops(); }
  const IpCounters& counters() const { return ip_.counters(); }

 private:
  Stack(const IpAddress& local, const IpAddress& dns, int mtu, Random& random);
  std::function<void()> forward_deadline_moved();

  int mtu_;
  IpAddress dns_;
  Timekeeper time_;
  IpLayer ip_;
  EchoSockets echo_;
  UdpLayer udp_;
  Transport* tcp_ = nullptr;
  std::function<void()> deadline_moved_;
};

}  // namespace burrow::net
