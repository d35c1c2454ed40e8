#include "bench/loadpeer/tun_queues.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/loadpeer/vnet_header.hpp"

namespace burrow::loadpeer {
namespace {

Result<int> open_queue(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int hdr_size = sizeof(VnetHeader);
  // Checksums left to the reader and TCP segmentation in both directions; the kernel
  // then also accepts such segments when they are written.
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  const char* step = nullptr;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    step = "TUNSETIFF";
  } else if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) != 0) {
    step = "TUNSETVNETHDRSZ";
  } else if (ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
    step = "TUNSETOFFLOAD";
  }
  if (step != nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(name + ": " + step + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace

Result<TunQueues> TunQueues::open(const std::string& name, size_t count) {
  TunQueues queues;
  for (size_t i = 0; i < count; ++i) {
    auto fd = open_queue(name);
    if (!fd) return std::unexpected(fd.error());
    queues.fds_.push_back(*fd);
  }
  return queues;
}

TunQueues::~TunQueues() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace burrow::loadpeer
