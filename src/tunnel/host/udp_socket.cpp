#include "src/tunnel/host/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/base/udp_offload.hpp"

namespace burrow::tunnel {
namespace {

// Most datagrams one message may carry with GSO (the kernel's limit on older releases),
// and the most bytes, kept below the 64 KiB of an IP packet with room for its headers.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
// Messages per sendmmsg/recvmmsg call.
constexpr size_t kMaxMessages = 64;
// Receive slots per buffer. With GRO each slot takes a train of up to 64 KiB: eight
// trains make a batch that the open workers share out well, where sixteen or more made four
// streams up a tenth to a fifth slower. Without it, 32 datagrams still make a batch worth
// opening on another thread.
constexpr size_t kRxSlotsWithGro = 8;
constexpr size_t kRxSlotsWithoutGro = 32;
// Receive buffers kept while nothing holds them. Datagrams on their way to the open workers
// hold theirs until they are opened, and a receive meanwhile takes another buffer.
constexpr size_t kKeptRxBuffers = 4;
// Socket buffers big enough that a burst does not overflow them while the loop is busy.
constexpr int kSocketBuffer = 4 << 20;

std::string os_error(const char* what, int family, uint16_t port, int code) {
  return std::string(what) + " UDP socket " + (family == AF_INET ? "0.0.0.0:" : "[::]:") +
         std::to_string(port) + ": " + std::strerror(code);
}

socklen_t to_sockaddr(const AddrPort& ap, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    std::memcpy(&sin->sin_addr, ap.addr.v4_bytes(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  std::memcpy(&sin6->sin6_addr, ap.addr.bytes().data(), 16);
  return sizeof *sin6;
}

AddrPort from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {IpAddress::v4(b), ntohs(sin->sin_port)};
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return {IpAddress::v6(b), ntohs(sin6->sin6_port)};
}

void set_buffer(int fd, int force_opt, int opt) {
  int size = kSocketBuffer;
  // The forced form passes the system limit where we have the right to; else take what
  // the limit allows.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

}  // namespace

std::expected<UdpSocket, SocketError> UdpSocket::open(int family, uint16_t port, bool offload) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(SocketError{errno, os_error("cannot open", family, port, errno)});
  UdpSocket s(fd, family);
  int one = 1;
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(SocketError{errno, os_error("cannot set up", family, port, errno)});
  }
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);

  sockaddr_storage ss;
  socklen_t len = to_sockaddr(
      AddrPort{family == AF_INET ? IpAddress::v4_any() : IpAddress::v6_any(), port}, family, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(SocketError{errno, os_error("cannot bind", family, port, errno)});
  }
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(SocketError{errno, os_error("cannot name", family, port, errno)});
  }
  s.port_ = from_sockaddr(ss).port;

  if (offload) {
    // Reading the segment size succeeds exactly where the kernel can segment on send.
    int segment = 0;
    socklen_t seglen = sizeof segment;
    s.gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &seglen) == 0;
    s.gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  return s;
}

UdpSocket::UdpSocket(int fd, int family) : fd_(fd), family_(family) {}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept {
  *this = std::move(o);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    drop_fd();
    fd_ = std::exchange(o.fd_, -1);
    family_ = o.family_;
    port_ = o.port_;
    gso_ = o.gso_.load();
    gso_refused_size_ = o.gso_refused_size_.load();
    gro_ = o.gro_;
    scratch_ = std::move(o.scratch_);
    rx_ = std::move(o.rx_);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  drop_fd();
}

void UdpSocket::drop_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UdpSocket::set_mark(uint32_t mark) {
  if (setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return fail(os_error("cannot mark", family_, port_, errno));
  }
  return {};
}

// Groups the datagrams into messages. With GSO, a message carries a run of datagrams to
// one destination that all have the size of the first, except that a shorter one may end
// the run: that is the shape the kernel cuts back into datagrams.
size_t UdpSocket::build_messages(std::span<const Datagram> d, bool allow_gso,
                                 SendScratch& out) const {
  const bool gso = allow_gso && gso_.load(std::memory_order_relaxed);
  const size_t refused_size = gso_refused_size_.load(std::memory_order_relaxed);
  out.msgs.clear();
  out.msg_datagrams.clear();
  out.iovs.clear();
  out.addrs.resize(kMaxMessages);
  out.cmsgs.resize(kMaxMessages);
  // Iovecs are pointed at from the messages, so they must not move while we fill them.
  out.iovs.reserve(std::min(d.size(), kMaxMessages * kMaxGsoSegments));

  size_t i = 0;
  while (i < d.size() && out.msgs.size() < kMaxMessages) {
    const size_t first = i;
    const size_t seg = d[i].bytes.size();
    size_t total = 0;
    do {
      const size_t n = d[i].bytes.size();
      out.iovs.push_back({const_cast<uint8_t*>(d[i].bytes.data()), n});
      total += n;
      ++i;
      if (n < seg) break;
    } while (gso && seg > 0 && seg < refused_size && i < d.size() && i - first < kMaxGsoSegments &&
             d[i].to == d[first].to && d[i].bytes.size() <= seg &&
             total + d[i].bytes.size() <= kMaxGsoBytes);

    const size_t k = out.msgs.size();
    mmsghdr m{};
    m.msg_hdr.msg_name = &out.addrs[k];
    m.msg_hdr.msg_namelen = to_sockaddr(d[first].to, family_, out.addrs[k]);
    m.msg_hdr.msg_iov = &out.iovs[out.iovs.size() - (i - first)];
    m.msg_hdr.msg_iovlen = i - first;
    if (i - first > 1) {
      m.msg_hdr.msg_control = out.cmsgs[k].data();
      m.msg_hdr.msg_controllen = out.cmsgs[k].size();
      set_gso_segment(m.msg_hdr, uint16_t(seg));
    }
    out.msgs.push_back(m);
    out.msg_datagrams.push_back(i - first);
  }
  return out.msgs.size();
}

size_t UdpSocket::send(std::span<const Datagram> d, UdpCounters& counters, SendScratch& scratch) {
  size_t done = 0;
  size_t plain_until = 0;  // datagrams before this index go one per message
  while (done < d.size()) {
    std::span<const Datagram> rest = d.subspan(done);
    const size_t n = build_messages(rest, done >= plain_until, scratch);
    int sent = ::sendmmsg(fd_, scratch.msgs.data(), unsigned(n), 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return done;
      if (scratch.msg_datagrams[0] > 1) {
        // The kernel refused the batch, not necessarily each datagram in it. EIO means the
        // device cannot segment at all; anything else means segments this large do not
        // fit the path (they would need fragments, which GSO does not make). Either way,
        // send this batch's datagrams one by one, and stop asking for what was refused.
        counters.add(UdpEvent::gso_refused);
        if (err == EIO) {
          gso_ = false;
        } else {
          size_t was = gso_refused_size_.load(std::memory_order_relaxed);
          const size_t size = d[done].bytes.size();
          while (size < was && !gso_refused_size_.compare_exchange_weak(was, size)) {
          }
        }
        plain_until = done + scratch.msg_datagrams[0];
        continue;
      }
      counters.add(UdpEvent::send_dropped);
      ++done;
      continue;
    }
    if (sent == 0) return done;
    for (int k = 0; k < sent; ++k) {
      const size_t datagrams = scratch.msg_datagrams[size_t(k)];
      done += datagrams;
      counters.add(UdpEvent::datagrams_sent, datagrams);
      if (datagrams > 1) counters.add(UdpEvent::gso_messages);
    }
  }
  return done;
}

struct UdpSocket::ReceiveBuffer {
  explicit ReceiveBuffer(size_t slots) : batch(slots) {}
  UdpReceiveBatch batch;
  // Set while a handle to the last receive's datagrams lives. The last handle to go
  // clears it, perhaps on another thread, after whatever read the datagrams there.
  std::atomic<bool> held = false;
};

std::shared_ptr<UdpSocket::ReceiveBuffer>& UdpSocket::free_receive_buffer() {
  const auto free = [](const std::shared_ptr<ReceiveBuffer>& b) {
    return !b->held.load(std::memory_order_acquire);
  };
  while (rx_.size() > kKeptRxBuffers && free(rx_.back())) rx_.pop_back();
  for (std::shared_ptr<ReceiveBuffer>& b : rx_) {
    if (free(b)) return b;
  }
  return rx_.emplace_back(
      std::make_shared<ReceiveBuffer>(gro_ ? kRxSlotsWithGro : kRxSlotsWithoutGro));
}

std::shared_ptr<const void> UdpSocket::receive(std::vector<Received>& out, UdpCounters& counters) {
  const std::shared_ptr<ReceiveBuffer>& rx = free_receive_buffer();
  UdpReceiveBatch& batch = rx->batch;
  const size_t got = batch.receive(fd_, 0);
  if (got == 0) return nullptr;
  rx->held.store(true, std::memory_order_relaxed);
  // The handle keeps the buffer itself alive too, should the socket close first.
  std::shared_ptr<const void> handle(rx.get(), [keep = rx](const ReceiveBuffer*) {
    keep->held.store(false, std::memory_order_release);
  });

  for (size_t k = 0; k < got; ++k) {
    const UdpReceiveBatch::Message m = batch[k];
    if (m.truncated) {
      counters.add(UdpEvent::receive_dropped);
      continue;
    }
    const AddrPort from = from_sockaddr(m.from);
    Bytes rest = m.bytes;
    const size_t seg = m.segment == 0 ? rest.size() : m.segment;
    if (seg < rest.size()) counters.add(UdpEvent::gro_messages);
    // Empty datagrams are valid UDP; they reach the device, which drops them.
    do {
      const size_t n = std::min(seg, rest.size());
      out.push_back({rest.first(n), from});
      counters.add(UdpEvent::datagrams_received);
      rest = rest.subspan(n);
    } while (!rest.empty());
  }
  return handle;
}

}  // namespace burrow::tunnel
