#pragma once

// One thread of the load peer. Whichever TUN queue or the UDP socket has something, a
// worker takes the next batch from it: a TUN segment to cut into packets, seal and send,
// or the datagrams of one receive call to open and write to the TUN. Workers do that in
// parallel and let their batches out in the order they were taken, so a flow stays in
// order whichever threads carried it; received batches keep that order on each TUN
// queue, and so on each flow, while the writes to different queues go side by side. A
// batch too small to be worth handing over (a request, an acknowledgement) is finished by
// the worker that took it before the next is taken, so small packets flow without a
// thread waking another.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bench/loadpeer/in_order.hpp"
#include "bench/loadpeer/peer_session.hpp"
#include "bench/loadpeer/tcp_offload.hpp"
#include "bench/loadpeer/udp_io.hpp"
#include "bench/loadpeer/vnet_header.hpp"
#include "lib/base/ordered_line.hpp"

namespace burrow::loadpeer {

// What all workers share: the socket, the TUN queues, the peer.
struct Shared {
  Shared(int udp_fd, const std::vector<int>& tun_fds, PeerSession& peer, size_t mtu, bool coalesce);

  // A TUN queue. The kernel sends a flow's packets out on the queue it last wrote the
  // flow's packets to, and each received packet is written to the queue of its flow, so a
  // flow keeps to one queue both ways; its packets leave that queue in order whichever
  // workers sealed them.
  struct Queue {
    // Received batches ahead of the one being written that may wait in `written`. Were
    // there no bound, workers would keep taking batches and leaving them here while the
    // writes fall behind; at the bound they stop taking from the socket, whose buffer
    // holds the rest. The bound is high because a worker letting parts out may be
    // preempted on a busy machine: small messages, a batch each, then pile up behind it
    // for a time slice. With 64, small-message round trips per second were about half of
    // what they were unbounded (two runs on a busy machine); with 1024 they were the same.
    static constexpr size_t kMostWaiting = 1024;

    int fd;
    InOrder order;                              // the segments read from it
    OrderedLine<Frames> written{kMostWaiting};  // its share of each received batch
  };
  const int udp_fd;
  std::vector<std::unique_ptr<Queue>> queues;
  PeerSession& peer;
  const size_t mtu;
  const bool coalesce;
  Numbering received;  // what the UDP socket delivered, in the order it did
  std::atomic<bool> stop{false};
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
  bool send_from_tun(Shared::Queue& queue);
  bool receive_from_udp();
  // Opens the data messages of one received message in place; answers handshakes.
  void open_message(const Received& message);
  void write_opened(uint64_t ticket);
  void write_to_tun(int fd, const Frames& frames);

  Shared& shared_;
  const size_t index_;
  UdpSender sender_;
  UdpReceiver receiver_;
  // The coalescer's frames for the queue being framed; between queues, empty, with the room
  // of frames let out before.
  Frames framed_;
  Coalescer coalescer_{framed_};
  WorkerStats stats_;

  std::vector<uint8_t> tun_in_;
  std::vector<uint8_t> sealed_;  // datagrams to send, back to back
  std::vector<size_t> inner_;    // the inner packet length of each
  std::vector<size_t> sizes_;    // the datagram length of each

  struct Opened {
    std::span<uint8_t> packet;
    Session* session;
    uint64_t counter;
    size_t queue;  // the TUN queue of its flow
  };
  std::vector<Opened> opened_;
  // The sessions the batch's packets were opened with, held while their counters are checked.
  std::vector<std::shared_ptr<Session>> batch_sessions_;
};

}  // namespace burrow::loadpeer
