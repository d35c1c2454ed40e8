#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"
#include "tests/support/netns.hpp"

namespace burrow::testing {

// Why a TunLink cannot be made here (not root, no /dev/net/tun, no network namespaces),
// or nothing when it can. Tests call it first and GTEST_SKIP() with the text.
std::optional<std::string> tun_unavailable_reason();

struct TunLinkConfig {
  // The kernel's addresses on the TUN interface, as `ip addr add` takes them. The prefixes
  // route the rest of each subnet (our stack's 192.168.4.28, fd00:4::28) onto the TUN.
  std::vector<std::string> kernel_addresses = {"192.168.4.1/24", "fd00:4::1/64"};
  int mtu = 1420;
  // Packets the kernel queues for the TUN while this process is not reading: beyond
  // them it drops. 500 is the kernel's default; a benchmark that lets a kernel burst a
  // whole window raises it, so that the queue is not what it measures.
  int queue_length = 500;
};

// The Linux kernel as the peer of an in-process packet producer and consumer: a TUN device
// (raw IP packets, IFF_TUN | IFF_NO_PI) inside a network namespace made for this link. What
// the kernel in the namespace sends towards the TUN's subnets is read here; what is written
// here the kernel receives as if it came in on that interface. The destructor closes the
// TUN (which deletes the device), stops the namespace's background commands and deletes
// the namespace.
//
// The interface has no IPv6 link-local address, so the kernel sends no router solicitations
// of its own; a test still reads past packets it does not expect.
//
// As a PacketDevice it is the kernel's end of a wire: take_outbound() gives what the kernel
// sent, put_inbound() hands a packet to the kernel. So a MemoryLink can join it to a stack, with an
// impairment each way, pumped with the real clock's time.
class TunLink final : public PacketDevice {
 public:
  static Result<TunLink> create(const TunLinkConfig& config = {});

  TunLink(TunLink&& other) noexcept;
  TunLink& operator=(TunLink&& other) noexcept;
  ~TunLink() override;

  // The TUN descriptor, non-blocking, for a test that polls it in its own loop.
  int fd() const { return fd_; }
  const std::string& ifname() const { return ifname_; }
  // The namespace the kernel side lives in; run commands there with netns().run(...).
  NetNamespace& netns() { return netns_; }
  const std::string& netns_name() const { return netns_.name(); }

  // Hands one IP packet to the kernel.
  Status write(Bytes packet);
  // The next packet from the kernel, waiting at most `timeout`; nothing if none came.
  std::optional<Packet> read(Duration timeout);
  // The next packet from the kernel if one is waiting.
  std::optional<Packet> try_read();

  // PacketDevice: put_inbound() drops a packet the TUN refuses (as a wire would);
  // take_outbound() is try_read(). on_outbound() callbacks are never called: wait for fd()
  // to be readable.
  int mtu() const override { return mtu_; }
  void put_inbound(Packet packet, Instant) override { (void)write(packet.bytes()); }
  std::optional<Packet> take_outbound() override { return try_read(); }
  void on_outbound(std::function<void()>) override {}

 private:
  TunLink(NetNamespace netns, int fd, std::string ifname, int mtu)
      : netns_(std::move(netns)), fd_(fd), ifname_(std::move(ifname)), mtu_(mtu) {}
  void close_fd();

  // Declared first so it is destroyed last: the device goes before its namespace.
  NetNamespace netns_;
  int fd_ = -1;
  std::string ifname_;
  int mtu_ = 0;
};

}  // namespace burrow::testing
