#include "src/tunnel/workers/thread_plan.hpp"

#include <algorithm>

#include "lib/base/log.hpp"
#include "lib/base/usable_cpus.hpp"
#include "src/tunnel/workers/worker_slots.hpp"

namespace burrow::tunnel {
namespace {

static_assert(std::max(ThreadPlan::kMostWireWorkers, ThreadPlan::kMostOpenWorkers) <=
                  wg::crypto::TransportKey::kSlots - 1,
              "a cipher context slot for every worker");

// TCP loops, where there are cores for them. The network thread keeps the WireGuard
// device and the host UDP transport, which in a bulk transfer cost it about as much as a
// loop's stack and relays do. Through a fast peer, two loops moved one stream up 15-50 %
// faster and four streams up 33-59 % faster, downloads about as fast as before. Four
// streams up then filled both loops (0.96 core each, much of it the kernel's send to the
// target); with a loop for each stream they moved about an eighth more (medians of nine
// runs: 10 860 against 9 670 Mbit/s), at a tenth more CPU, while one stream and downloads
// stayed where they were. Below four CPUs a loop would share a core with the network
// thread or a crypto worker. The loops take only the connections the network thread has
// no room for (tcp_loops/network_room.hpp), since at an ordinary rate the hop to a loop
// costs more than it saves, and those that prove heavy there (tcp_loops/heavy_flow.hpp).
unsigned tcp_loops_for(unsigned cpus) {
  return cpus >= 8 ? 4 : cpus >= 4 ? 2 : 0;
}

// A download seals and sends more than one core can, and half of a wire worker's time is
// the kernel's UDP send. Four workers sending side by side carried four streams down 1.5
// to 1.75 times as fast as two taking turns; the same two side by side were no faster.
// Two where there are a few CPUs, one on two.
unsigned wire_workers_for(unsigned cpus) {
  return cpus >= 8 ? ThreadPlan::kMostWireWorkers : cpus > 2 ? 2 : 1;
}

// One open worker was full (0.99 core) with four streams up, and with it the upload; two
// carried them 1.25-1.45 times as fast, and one stream 1.05-1.25 times. Since the open workers
// also copy each message out of the receive buffer, which the network thread used to do,
// three carry four streams up about 1.2 times as fast as two. Where there are few CPUs,
// one.
unsigned open_workers_for(unsigned cpus) {
  return cpus >= 8 ? ThreadPlan::kMostOpenWorkers : 1;
}

// A relayed datagram is mostly system calls on a host socket of its own (open, connect,
// send, wait, receive, close): a flood of them keeps one thread busy with those alone,
// so they run beside the stack instead of in turn with it, on one thread for every four
// CPUs, from one to three.
unsigned udp_workers_for(unsigned cpus) {
  return std::clamp(cpus / 4, 1u, 3u);
}

}  // namespace

// The socket thread is there for memory, not for speed, so one CPU keeps it too: asio
// keeps a record of every socket it has registered and never frees it, and a record made
// on the network thread amid a burst of connections pins the burst's pages. Opened in
// place on one CPU, 10 000 relayed connections left 40 MiB resident after they closed,
// against 14 MiB before them; opened on the socket thread, the pages went back. It costs
// a hop there and back per host socket, and sleeps in between.
ThreadPlan ThreadPlan::for_cpus(unsigned cpus) {
  if (cpus <= 1) return ThreadPlan{.socket_thread = true};
  return ThreadPlan{
      .tcp_loops = tcp_loops_for(cpus),
      .wire_workers = wire_workers_for(cpus),
      .open_workers = open_workers_for(cpus),
      .udp_workers = udp_workers_for(cpus),
      .socket_thread = true,
  };
}

void log_threads_missing(const std::string& pool, unsigned started, unsigned planned) {
  if (started >= planned) return;
  log_warning("started " + std::to_string(started) + " of " + std::to_string(planned) + " " + pool +
           " threads, as the system would start no more; the rest of their work is done on " +
           (started > 0 ? "those" : "the network thread"));
}

const ThreadPlan& thread_plan() {
  static const ThreadPlan plan = ThreadPlan::for_cpus(read_usable_cpus());
  return plan;
}

}  // namespace burrow::tunnel
