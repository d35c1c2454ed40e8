#pragma once

// The bulk transfer that checks nothing was lost: one side sends `bytes` of a pseudo-random
// stream drawn from a seed, the other reads to the end; each prints
// "bytes N sha256 HEX mbit_s M", so that the two digests can be compared. The stream is
// made as it is sent and hashed as it arrives, never stored.
//
// Either side may connect or listen (on every address, for one connection), so the
// transfer can run in either direction through a relay. A connection that does not come
// within 30 seconds, or that moves nothing for 10, ends the run with an error.

#include <netinet/in.h>

#include <cstdint>

namespace burrow::e2e_load {

struct StreamPeer {
  bool listen;  // wait for the connection on `address`'s port instead of making it
  sockaddr_in address;
};

int run_stream_send(const StreamPeer& peer, uint64_t bytes, uint64_t seed);
int run_stream_receive(const StreamPeer& peer);

}  // namespace burrow::e2e_load
