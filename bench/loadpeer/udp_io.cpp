#include "bench/loadpeer/udp_io.hpp"

#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/udp_offload.hpp"

namespace burrow::loadpeer {
namespace {

constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
constexpr size_t kRxSlots = 8;
constexpr int kSocketBuffer = 16 << 20;

}  // namespace

Result<int> open_udp_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("UDP socket: ") + std::strerror(errno));
  int one = 1, size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("UDP port " + std::to_string(port) + ": " + std::strerror(err));
  }
  return fd;
}

void UdpSender::send(int fd, const sockaddr_in& to, const uint8_t* data,
                     std::span<const size_t> sizes) {
  msgs_.clear();
  iovs_.resize(sizes.size());
  cmsgs_.resize(sizes.size());
  // A message carries a run of datagrams of one size, the last of which may be shorter:
  // what UDP_SEGMENT cuts a buffer into.
  size_t i = 0;
  const uint8_t* p = data;
  while (i < sizes.size()) {
    const size_t seg = sizes[i];
    size_t n = 0, bytes = 0;
    while (i + n < sizes.size() && n < kMaxGsoSegments && bytes + sizes[i + n] <= kMaxGsoBytes &&
           sizes[i + n] <= seg) {
      bytes += sizes[i + n];
      ++n;
      if (sizes[i + n - 1] < seg) break;
    }
    const size_t k = msgs_.size();
    iovs_[k] = {const_cast<uint8_t*>(p), bytes};
    mmsghdr m{};
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iovs_[k];
    m.msg_hdr.msg_iovlen = 1;
    if (n > 1) {
      m.msg_hdr.msg_control = cmsgs_[k].data();
      m.msg_hdr.msg_controllen = cmsgs_[k].size();
      set_gso_segment(m.msg_hdr, uint16_t(seg));
    }
    msgs_.push_back(m);
    p += bytes;
    i += n;
  }
  size_t done = 0;
  // A full send buffer is waited out, briefly; what still does not fit is dropped, as a
  // congested link would drop it.
  for (int tries = 0; done < msgs_.size() && tries < 100;) {
    int sent = ::sendmmsg(fd, &msgs_[done], unsigned(msgs_.size() - done), 0);
    if (sent > 0) {
      done += size_t(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 10);
      ++tries;
    } else if (errno != EINTR) {
      ++done;  // refused (no route, too large): skip that message
    }
  }
}

UdpReceiver::UdpReceiver() : batch_(kRxSlots) {}

std::span<Received> UdpReceiver::receive(int fd) {
  out_.clear();
  const size_t got = batch_.receive(fd, MSG_DONTWAIT);
  for (size_t k = 0; k < got; ++k) {
    const UdpReceiveBatch::Message m = batch_[k];
    if (m.truncated) continue;
    const size_t seg = m.segment > 0 ? m.segment : m.bytes.size();
    sockaddr_in from{};  // the socket is IPv4 only
    std::memcpy(&from, &m.from, sizeof from);
    out_.push_back({m.bytes.data(), m.bytes.size(), std::max<size_t>(seg, 1), from});
  }
  return out_;
}

}  // namespace burrow::loadpeer
