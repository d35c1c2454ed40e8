#pragma once

#include <functional>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/packet.hpp"

namespace burrow {

// The MTU of the tunnel, the one both ends of the device agree on: a 1500-byte path less
// WireGuard's overhead over IPv6 (40 IP + 8 UDP + 16 data header + 16 tag).
inline constexpr int kTunnelMtu = 1420;

// Directions have one pair of words at every packet seam (this device, the WireGuard
// device, the stack's IP layer): inbound is from the peer toward this host's sockets,
// outbound from them toward the peer. A seam is handed a packet by put_<direction>() and
// gives one up by take_<direction>(), so within a host what is taken outbound from one
// layer is put outbound into the next (a test's wire between two hosts turns one's
// outbound into the other's inbound). Sockets keep read and write, the words applications
// expect.
//
// Where the WireGuard device meets the TCP/IP stack: the stack's one interface seen as a
// device that inbound IP packets (decrypted, from the peer) are put into and outbound ones
// (to be encrypted and sent to the peer) are taken from. Both sides run on the network
// thread.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  virtual int mtu() const = 0;
  // Hands one IP packet that arrived through the tunnel to the stack, with the time it
  // arrived (the caller's clock, read once for its whole batch).
  virtual void put_inbound(Packet packet, Instant now) = 0;
  // Takes the oldest IP packet the stack wants sent, if there is one.
  virtual std::optional<Packet> take_outbound() = 0;
  // Called whenever take_outbound() would return a packet after having had none to give.
  virtual void on_outbound(std::function<void()> callback) = 0;
  // The WireGuard device has fallen behind what it took (held), or caught up again: while
  // held, the stack keeps back what can wait.
  virtual void hold_outbound(bool /*held*/) {}
  // The reverse: a device that hands inbound packets on to other threads calls this with
  // true when more wait there than it wants, and with false once they are down again.
  // While behind, the caller stops receiving, so that the backlog waits in the kernel.
  virtual void on_inbound_backlog(std::function<void(bool behind)> /*callback*/) {}
};

}  // namespace burrow
