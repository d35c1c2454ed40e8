#pragma once

// One thread of the load peer. It owns one TUN queue: what the kernel writes there is cut
// into packets, sealed and sent. It also takes its turn at the shared UDP socket: what
// arrives is opened in parallel with the other workers, then written to the TUN in the
// order it was received, so that a flow stays in order whichever threads carried it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bench/loadpeer/peer_session.hpp"
#include "bench/loadpeer/tcp_offload.hpp"
#include "bench/loadpeer/udp_io.hpp"
#include "bench/loadpeer/vnet_header.hpp"

namespace burrow::loadpeer {

// What all workers share: the socket, the peer, and the order of received batches.
struct Shared {
  Shared(int udp_fd, std::vector<int> tun_fds, PeerSession& peer, size_t mtu, bool coalesce)
      : udp_fd(udp_fd), tun_fds(std::move(tun_fds)), peer(peer), mtu(mtu), coalesce(coalesce) {}
  int udp_fd;
  // The TUN queues, one per worker. A packet is written to the queue of its flow: the
  // kernel sends a flow's packets out on the queue it last wrote them to, so each flow
  // stays with one worker, and in order, both ways.
  std::vector<int> tun_fds;
  PeerSession& peer;
  size_t mtu;
  bool coalesce;
  std::atomic<bool> stop{false};
  std::mutex receive_mutex;       // one receive call at a time, so batches are numbered in order
  uint64_t next_ticket = 0;       // under receive_mutex
  std::atomic<uint64_t> turn{0};  // the batch whose packets may be written next
};

struct WorkerStats {
  uint64_t tun_reads = 0;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t tun_writes = 0;
  uint64_t dropped = 0;  // no session, a bad tag, a replayed counter, or not understood
};

class Worker {
 public:
  Worker(Shared& shared, size_t index);
  // Runs until shared.stop is set.
  void run();
  const WorkerStats& stats() const { return stats_; }

 private:
  bool send_from_tun();
  bool receive_from_udp();
  // Opens the data messages of one received message in place; answers handshakes.
  void open_message(const Received& message);
  void write_in_turn(uint64_t ticket);
  void write_to_tun(std::span<const uint8_t> frame);

  Shared& shared_;
  const size_t index_;
  const int tun_fd_;
  UdpSender sender_;
  UdpReceiver receiver_;
  Coalescer coalescer_;
  WorkerStats stats_;

  std::vector<uint8_t> tun_in_;
  std::vector<uint8_t> sealed_;  // datagrams to send, back to back
  std::vector<size_t> inner_;    // the inner packet length of each
  std::vector<size_t> sizes_;    // the datagram length of each

  struct Opened {
    std::span<uint8_t> packet;
    Session* session;
    uint64_t counter;
  };
  std::vector<Opened> opened_;
  // The sessions the batch's packets were opened with, held until the batch is written.
  std::vector<std::shared_ptr<Session>> batch_sessions_;
};

}  // namespace burrow::loadpeer
