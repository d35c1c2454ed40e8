#include "src/tunnel/host/udp_transport.hpp"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

namespace burrow::tunnel {
namespace {

// Attempts at finding a port that is free in both families when the system chooses it.
constexpr int kPortAttempts = 16;
// Datagrams that may wait for a full socket to drain; past this, new ones are dropped, as
// a full link would drop them.
constexpr size_t kMaxBacklog = 4096;
// Receive calls per wake-up before the loop turns to other work.
constexpr int kReadRounds = 8;

bool family_missing(int code) {
  return code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EADDRNOTAVAIL;
}

}  // namespace

struct UdpTransport::Endpoint {
  Endpoint(asio::io_context& io, UdpSocket s) : socket(std::move(s)), waiter(io, socket.fd()) {}
  ~Endpoint() {
    waiter.cancel();
    waiter.release();  // the socket closes its own descriptor
  }
  UdpSocket socket;
  asio::posix::stream_descriptor waiter;  // only waits; the socket does the I/O
  std::vector<Datagram> backlog;
  bool reading = false;  // a wait for datagrams is armed
  bool writing = false;
};

UdpTransport::UdpTransport(asio::io_context& io, ReceiveHandler on_receive, Options options)
    : io_(io), on_receive_(std::move(on_receive)), options_(options) {}

UdpTransport::~UdpTransport() {
  close();
}

uint16_t UdpTransport::port() const {
  if (v4_) return v4_->socket.port();
  return v6_ ? v6_->socket.port() : 0;
}

bool UdpTransport::gso() const {
  const Endpoint* ep = v4_ ? v4_.get() : v6_.get();
  return ep && ep->socket.gso();
}

bool UdpTransport::gro() const {
  const Endpoint* ep = v4_ ? v4_.get() : v6_.get();
  return ep && ep->socket.gro();
}

std::unique_ptr<UdpTransport::Endpoint> UdpTransport::make_endpoint(UdpSocket socket) {
  return std::make_unique<Endpoint>(io_, std::move(socket));
}

// The new sockets are made before the old ones close, so a failed move to another port
// leaves the transport working where it was.
Status UdpTransport::open(uint16_t port) {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto v4 = UdpSocket::open(AF_INET, port, options_.offload);
    if (!v4 && !family_missing(v4.error().code)) return fail(v4.error().text);
    auto v6 = UdpSocket::open(AF_INET6, v4 ? v4->port() : port, options_.offload);
    if (!v6) {
      const int code = v6.error().code;
      // The port the system gave the IPv4 socket is taken for IPv6: try another one.
      if (code == EADDRINUSE && port == 0 && v4) continue;
      if (!family_missing(code)) return fail(v6.error().text);
      if (!v4) return fail(v4.error().text);
    }
    for (auto* s : {v4 ? &*v4 : nullptr, v6 ? &*v6 : nullptr}) {
      if (Status marked = s && fwmark_ ? s->set_mark(fwmark_) : Status{}; !marked) return marked;
    }
    close();
    sockets_open_.renew();
    if (v4) v4_ = make_endpoint(std::move(*v4));
    if (v6) v6_ = make_endpoint(std::move(*v6));
    if (v4_) arm_read(*v4_);
    if (v6_) arm_read(*v6_);
    return {};
  }
  return fail("cannot find a UDP port free for both IPv4 and IPv6");
}

Status UdpTransport::set_fwmark(uint32_t mark) {
  for (Endpoint* ep : {v4_.get(), v6_.get()}) {
    if (!ep || mark == fwmark_) continue;
    if (Status s = ep->socket.set_mark(mark); !s) return s;
  }
  fwmark_ = mark;
  return {};
}

void UdpTransport::close() {
  sockets_open_.revoke();
  paused_ = false;
  v4_.reset();
  v6_.reset();
}

UdpTransport::Endpoint* UdpTransport::endpoint_for(const AddrPort& to) const {
  return to.addr.is4() ? v4_.get() : v6_.get();
}

template <class F>
void UdpTransport::by_family(std::vector<Datagram>& batch, UdpCounters& counters, F&& to_socket) {
  std::span<Datagram> rest(batch);
  while (!rest.empty()) {
    // The longest run of one family goes to its socket in one go.
    const bool is4 = rest.front().to.addr.is4();
    size_t n = 1;
    while (n < rest.size() && rest[n].to.addr.is4() == is4) ++n;
    if (Endpoint* ep = endpoint_for(rest.front().to)) {
      to_socket(*ep, rest.first(n));
    } else {
      counters.add(UdpEvent::send_dropped, n);
    }
    rest = rest.subspan(n);
  }
  batch.clear();
}

void UdpTransport::send(std::vector<Datagram>& batch) {
  by_family(batch, counters_, [this](Endpoint& ep, std::span<Datagram> run) { send_on(ep, run); });
}

void UdpTransport::send_waiting(std::vector<Datagram>& batch, Sender& sender) {
  UdpCounters& counters = sender.counters;
  by_family(batch, counters, [&](Endpoint& ep, std::span<Datagram> run) {
    for (size_t done = 0; done < run.size();) {
      done += ep.socket.send(run.subspan(done), counters, sender.scratch);
      if (done == run.size()) break;
      pollfd writable{ep.socket.fd(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&writable, 1, 1000);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) {
        counters.add(UdpEvent::backlog_dropped, run.size() - done);
        break;
      }
    }
  });
}

bool UdpTransport::backlogged() const {
  return (v4_ && !v4_->backlog.empty()) || (v6_ && !v6_->backlog.empty());
}

void UdpTransport::send_on(Endpoint& ep, std::span<Datagram> datagrams) {
  size_t done = ep.backlog.empty() ? ep.socket.send(datagrams, counters_) : 0;
  for (size_t i = done; i < datagrams.size(); ++i) {
    if (ep.backlog.size() >= kMaxBacklog) {
      counters_.add(UdpEvent::backlog_dropped, datagrams.size() - i);
      break;
    }
    ep.backlog.push_back(std::move(datagrams[i]));
    counters_.add(UdpEvent::backlogged);
  }
  if (!ep.backlog.empty()) arm_write(ep);
}

void UdpTransport::arm_read(Endpoint& ep) {
  ep.reading = true;
  ep.waiter.async_wait(asio::posix::descriptor_base::wait_read,
                       sockets_open_.guard([this, &ep](std::error_code ec) {
                         ep.reading = false;
                         if (!ec) on_readable(ep);
                       }));
}

void UdpTransport::resume_receiving() {
  if (!paused_) return;
  paused_ = false;
  for (Endpoint* ep : {v4_.get(), v6_.get()}) {
    if (ep && !ep->reading) arm_read(*ep);
  }
}

void UdpTransport::on_readable(Endpoint& ep) {
  const HandlerGuard::Ticket open = sockets_open_.ticket();
  for (int round = 0; round < kReadRounds && !paused_; ++round) {
    rx_batch_.clear();
    const std::shared_ptr<const void> buffer = ep.socket.receive(rx_batch_, counters_);
    if (!buffer) break;
    on_receive_(rx_batch_, buffer);
    if (!open.valid()) return;  // the callback closed the transport
  }
  if (!paused_) arm_read(ep);
}

void UdpTransport::arm_write(Endpoint& ep) {
  if (ep.writing) return;
  ep.writing = true;
  ep.waiter.async_wait(asio::posix::descriptor_base::wait_write,
                       sockets_open_.guard([this, &ep](std::error_code ec) {
                         ep.writing = false;
                         if (!ec) on_writable(ep);
                       }));
}

void UdpTransport::on_writable(Endpoint& ep) {
  const size_t done = ep.socket.send(ep.backlog, counters_);
  ep.backlog.erase(ep.backlog.begin(), ep.backlog.begin() + std::ptrdiff_t(done));
  if (!ep.backlog.empty()) arm_write(ep);
}

}  // namespace burrow::tunnel
