#pragma once

#include <asio.hpp>
#include <functional>
#include <system_error>

namespace burrow {

// Runs `open` (which opens a host socket) on a thread of its own and resumes the caller
// on its executor; in place where the thread plan has no socket thread.
//
// Why a thread: asio keeps a small record for every socket it has registered, and reuses
// the records but never frees them while the event loop lives. Made on a thread that also
// does other work, in a burst of connections, these records land between the burst's own
// allocations and pin those pages after the burst is over (some 15 MiB after 10 000
// connections). Made on a thread that does nothing else, they come from that thread's
// allocator arena, packed together, and the burst's memory can go back to the system.
asio::awaitable<std::error_code> open_apart(std::function<std::error_code()> open);

// The executor of the next UDP worker thread, each in turn, or `here` where the thread
// plan has none (one CPU). A UDP worker's datagram is mostly system calls on a socket of
// its own (open, connect, send, wait, receive, close): a flood of them runs on these
// threads beside the stack instead of in turn with it.
asio::any_io_executor udp_worker_executor(asio::any_io_executor here);

// Starts those threads now rather than at the first socket: by then the process may have
// no descriptor left, and a thread may need one to start (the sanitizers' runtimes do).
void start_host_socket_threads();

// Opens `socket` for `protocol` that way; once it is open, `then` (system calls on it that
// allocate nothing) runs there too, and its error is the result.
template <class Socket>
asio::awaitable<std::error_code> open_host_socket(Socket& socket,
                                                  typename Socket::protocol_type protocol,
                                                  std::function<std::error_code()> then = {}) {
  return open_apart([&socket, protocol, then = std::move(then)] {
    std::error_code ec;
    socket.open(protocol, ec);
    if (!ec && then) ec = then();
    return ec;
  });
}

}  // namespace burrow
