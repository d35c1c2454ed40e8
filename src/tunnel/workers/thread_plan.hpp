#pragma once

#include <string>

namespace burrow::tunnel {

// workers/: the threads beside the network thread and the paths that use them. The plan
// says how many there are; the seal path and the open path each choose, batch by batch,
// between doing the crypto in place and handing it to their pool, and keep the rules that
// make that safe (nothing overtakes, every queue bounded, the counter spread within the
// peer's replay window); the busy gauge says when handing over pays.
//
// The helper threads beside the network thread, all decided here from one number: the
// CPUs this process may keep busy (see lib/base/usable_cpus.hpp). On one CPU there are
// none: a helper could only take turns with the network thread on the same core, and
// every hand-over would cost two context switches on top of the work itself, so the TCP
// stacks, the crypto and the proxy's UDP datagrams all run on the network thread. Only
// the thread that opens host sockets stays, for the memory it saves (thread_plan.cpp),
// and it does nothing between one socket and the next. The figures behind each count
// are in thread_plan.cpp.
struct ThreadPlan {
  // The most of each there is, whatever the CPUs: each wire worker and open worker needs a
  // cipher-context slot of the session keys of its own.
  static constexpr unsigned kMostWireWorkers = 4;
  static constexpr unsigned kMostOpenWorkers = 3;

  unsigned tcp_loops = 0;      // threads that run TCP stacks; 0: TCP on the network thread
  unsigned wire_workers = 0;   // threads that seal and send; 0: the network thread does it
  unsigned open_workers = 0;   // threads that open what arrives; 0: the network thread does it
  unsigned udp_workers = 0;    // threads for the proxy's UDP datagrams; 0: the network thread
  bool socket_thread = false;  // a thread that opens host sockets; false: opened in place

  // The plan for `cpus` usable CPUs (0 counts as 1).
  static ThreadPlan for_cpus(unsigned cpus);
  bool operator==(const ThreadPlan&) const = default;
};

// The plan of this process, made at the first call from its usable CPUs at that moment:
// call it first at start, on the main thread.
const ThreadPlan& thread_plan();

// Says, in one log line, that only `started` of the `planned` threads of `pool` could be
// started (a limit on processes: RLIMIT_NPROC, a container's pids.max); those that did, or
// the network thread, do the work of the rest. Nothing when none is missing.
void log_threads_missing(const std::string& pool, unsigned started, unsigned planned);

}  // namespace burrow::tunnel
