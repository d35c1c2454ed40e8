#pragma once

#include <functional>
#include <optional>

#include "lib/base/clock.hpp"
#include "lib/base/packet.hpp"

namespace burrow {

// The MTU of the tunnel, the one both ends of the device agree on: a 1500-byte path less
// WireGuard's overhead over IPv6 (40 IP + 8 UDP + 16 data header + 16 tag).
inline constexpr int kTunnelMtu = 1420;

// Where the WireGuard device meets the TCP/IP stack: the stack's one interface seen as a
// device that IP packets are read from (to be encrypted and sent to the peer) and
// written to (decrypted packets from the peer). Both sides run on the network thread.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  virtual int mtu() const = 0;
  // Hands one IP packet that arrived through the tunnel to the stack, with the time it
  // arrived (the caller's clock, read once for its whole batch).
  virtual void write(Packet packet, Instant now) = 0;
  // Takes the oldest IP packet the stack wants sent, if there is one.
  virtual std::optional<Packet> read() = 0;
  // Called whenever read() would return a packet after having had none to give.
  virtual void on_readable(std::function<void()> callback) = 0;
};

}  // namespace burrow
