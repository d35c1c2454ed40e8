#include "bench/loadpeer/worker.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "lib/base/bytes.hpp"
#include "lib/wireguard/messages.hpp"

namespace burrow::loadpeer {
namespace {

constexpr size_t kVnet = sizeof(VnetHeader);
// Room for what one TUN read can turn into: a 64 KiB segment cut at the smallest MSS.
constexpr size_t kMaxDatagrams = 256;
// Reads of one kind before looking at the other, so neither direction starves.
constexpr int kReadsPerTurn = 16;
// A batch this small costs less to seal or open than handing the turn to another thread
// costs (a wake-up, a few microseconds): it is worked on and let out with its source still
// held. Nobody can take a later batch meanwhile, so nobody waits for it, and a stream of
// small packets moves with no wake-up at all. Larger batches let go of the source at once
// and are sealed or opened by several workers in parallel.
constexpr size_t kSmallBatchBytes = 8192;

// The datagram that carries an inner packet of `len`: header, packet padded to a multiple
// of 16 but not past the MTU, tag.
size_t datagram_size(size_t len, size_t mtu) {
  const size_t padded = std::max(len, std::min((len + 15) / 16 * 16, mtu));
  return wg::kDataHeaderSize + padded + wg::kTagSize;
}

// The length an IP packet's header gives it; 0 when there is no IP header.
size_t ip_length(std::span<const uint8_t> p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return load_be16(&p[2]);
  if (p.size() >= 40 && p[0] >> 4 == 6) return 40 + size_t(load_be16(&p[4]));
  return 0;
}

// The same number for both directions of a TCP or UDP flow over IPv4 or IPv6.
size_t flow_hash(std::span<const uint8_t> p) {
  size_t ip_header = 0, addresses = 0, address_size = 0;
  uint8_t protocol = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    ip_header = (p[0] & 0x0f) * 4, addresses = 12, address_size = 4, protocol = p[9];
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    ip_header = 40, addresses = 8, address_size = 16, protocol = p[6];
  } else {
    return 0;
  }
  uint32_t h = 0;
  for (size_t i = 0; i < address_size; i += 4) {
    h ^= load_be32(&p[addresses + i]) ^ load_be32(&p[addresses + address_size + i]);
  }
  if ((protocol == 6 || protocol == 17) && p.size() >= ip_header + 4) {
    h ^= load_be16(&p[ip_header]) ^ load_be16(&p[ip_header + 2]);
  }
  return h * 0x9e3779b1u >> 8;
}

}  // namespace

Shared::Shared(int udp_fd, const std::vector<int>& tun_fds, PeerSession& peer, size_t mtu,
               bool coalesce)
    : udp_fd(udp_fd), peer(peer), mtu(mtu), coalesce(coalesce) {
  for (int fd : tun_fds) queues.push_back(std::make_unique<Queue>(fd));
}

Worker::Worker(Shared& shared, size_t index)
    : shared_(shared),
      index_(index),
      tun_in_(kVnet + 65536 + 256),
      sealed_(kMaxDatagrams * datagram_size(shared.mtu, shared.mtu)) {}

void Worker::run() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Exclusive: something to read wakes one worker, not all of them.
  epoll_event udp{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = 0}};
  epoll_ctl(ep, EPOLL_CTL_ADD, shared_.udp_fd, &udp);
  for (size_t q = 0; q < shared_.queues.size(); ++q) {
    epoll_event tun{EPOLLIN | EPOLLEXCLUSIVE, {.u64 = q + 1}};
    epoll_ctl(ep, EPOLL_CTL_ADD, shared_.queues[q]->fd, &tun);
  }
  std::vector<epoll_event> events(shared_.queues.size() + 1);
  while (!shared_.stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events.data(), int(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const uint64_t source = events[size_t(k)].data.u64;
      for (int r = 0; r < kReadsPerTurn; ++r) {
        if (!(source == 0 ? receive_from_udp() : send_from_tun(*shared_.queues[source - 1]))) {
          break;
        }
      }
    }
  }
  ::close(ep);
}

bool Worker::send_from_tun(Shared::Queue& queue) {
  std::unique_lock lock(queue.order.source());
  const ssize_t n = ::read(queue.fd, tun_in_.data(), tun_in_.size());
  if (n < ssize_t(kVnet)) return false;
  const uint64_t ticket = queue.order.take();
  if (size_t(n) - kVnet > kSmallBatchBytes) lock.unlock();
  ++stats_.tun_reads;
  VnetHeader hdr;
  std::memcpy(&hdr, tun_in_.data(), kVnet);
  inner_.clear();
  sizes_.clear();
  size_t used = 0;
  const size_t mtu = shared_.mtu;
  const PacketSink sink = [&](size_t len) -> uint8_t* {
    const size_t size = datagram_size(len, mtu);
    if (used + size > sealed_.size()) return nullptr;
    uint8_t* at = sealed_.data() + used + wg::kDataHeaderSize;
    inner_.push_back(len);
    sizes_.push_back(size);
    used += size;
    return at;
  };
  const size_t count = split_packet(hdr, {tun_in_.data() + kVnet, size_t(n) - kVnet}, mtu, sink);
  auto path = shared_.peer.send_path();
  if (count == 0 || !path) {
    stats_.dropped += std::max<size_t>(count, 1);
    queue.order.wait_turn(ticket);
    queue.order.done(ticket);
    return true;
  }
  Session& s = *path->session;
  uint64_t counter = s.send_counter.fetch_add(count, std::memory_order_relaxed);
  uint8_t* d = sealed_.data();
  for (size_t i = 0; i < count; ++i, ++counter) {
    const size_t body = sizes_[i] - wg::kDataHeaderSize - wg::kTagSize;
    store_le32(d, uint32_t(wg::MessageType::data));
    store_le32(d + wg::data::kReceiver, s.remote_index);
    store_le64(d + wg::data::kCounter, counter);
    std::memset(d + wg::kDataHeaderSize + inner_[i], 0, body - inner_[i]);
    s.seal[index_].seal_in_place(d + wg::kDataHeaderSize, body, counter);
    d += sizes_[i];
  }
  queue.order.wait_turn(ticket);
  sender_.send(shared_.udp_fd, path->endpoint, sealed_.data(), std::span(sizes_).first(count));
  queue.order.done(ticket);
  stats_.datagrams_sent += count;
  return true;
}

bool Worker::receive_from_udp() {
  std::unique_lock source(shared_.received.source());
  const std::span<Received> messages = receiver_.receive(shared_.udp_fd);
  if (messages.empty()) return false;
  const uint64_t ticket = shared_.received.take();
  // Still holding the source: while a queue's line is full, no worker takes more.
  for (auto& queue : shared_.queues) queue->written.wait_to_fit(ticket);
  size_t bytes = 0;
  for (const Received& m : messages) bytes += m.size;
  if (bytes > kSmallBatchBytes) source.unlock();
  opened_.clear();
  batch_sessions_.clear();
  for (const Received& m : messages) open_message(m);
  // Only an authentic packet may move the replay window, so it is checked after opening;
  // one lock per run of packets of one session.
  Session* locked = nullptr;
  std::unique_lock<std::mutex> lock;
  for (Opened& o : opened_) {
    if (o.session != locked) {
      locked = o.session;
      lock = std::unique_lock(locked->replay_mutex);
    }
    if (!o.session->replay.accept(o.counter)) {
      o.packet = {};
      ++stats_.dropped;
    }
  }
  if (lock) lock.unlock();
  for (const auto& s : batch_sessions_) {
    if (!s->confirmed.load(std::memory_order_relaxed)) shared_.peer.confirm(s);
  }
  write_opened(ticket);
  return true;
}

void Worker::open_message(const Received& m) {
  for (size_t off = 0; off < m.size; off += m.segment) {
    const size_t len = std::min(m.segment, m.size - off);
    uint8_t* d = m.data + off;
    const auto type = wg::message_type({d, len});
    ++stats_.datagrams_received;
    if (type != wg::MessageType::data) {
      const auto reply = shared_.peer.on_handshake({d, len}, m.from, Clock::now(), index_);
      if (!reply.empty()) {
        const size_t size = reply.size();
        sender_.send(shared_.udp_fd, m.from, reply.data(), std::span(&size, 1));
      }
      continue;
    }
    const uint32_t receiver = load_le32(d + wg::data::kReceiver);
    if (batch_sessions_.empty() || batch_sessions_.back()->local_index != receiver) {
      auto s = shared_.peer.find(receiver);
      if (!s) {
        ++stats_.dropped;
        continue;
      }
      batch_sessions_.push_back(std::move(s));
    }
    Session* s = batch_sessions_.back().get();
    const uint64_t counter = load_le64(d + wg::data::kCounter);
    const size_t sealed = len - wg::kDataHeaderSize;
    if (!s->open[index_].open_in_place(d + wg::kDataHeaderSize, sealed, counter)) {
      ++stats_.dropped;
      continue;
    }
    std::span<uint8_t> plain(d + wg::kDataHeaderSize, sealed - wg::kTagSize);
    const size_t inner = ip_length(plain);
    // Keepalives carry nothing; a length past the padding is not a packet we sent for.
    if (inner == 0 || inner > plain.size()) continue;
    const std::span<uint8_t> packet = plain.first(inner);
    opened_.push_back({packet, s, counter, flow_hash(packet) % shared_.queues.size()});
  }
}

// Each queue's share of the batch is framed here, then left in the queue's line: the
// writes go out in the order the batches were received, by whichever worker is free.
void Worker::write_opened(uint64_t ticket) {
  for (size_t q = 0; q < shared_.queues.size(); ++q) {
    Shared::Queue& queue = *shared_.queues[q];
    for (const Opened& o : opened_) {
      if (o.packet.empty() || o.queue != q) continue;
      if (shared_.coalesce) {
        coalescer_.add(o.packet);
      } else {
        coalescer_.pass(o.packet);
      }
    }
    coalescer_.finish();
    queue.written.leave(ticket, framed_);  // it fits: see receive_from_udp
  }
  for (auto& queue : shared_.queues) {
    queue->written.pass([&](uint64_t, const Frames& frames) { write_to_tun(queue->fd, frames); });
  }
}

void Worker::write_to_tun(int fd, const Frames& frames) {
  const uint8_t* at = frames.bytes.data();
  for (size_t size : frames.sizes) {
    if (::write(fd, at, size) > 0) ++stats_.tun_writes;
    at += size;
  }
}

}  // namespace burrow::loadpeer
