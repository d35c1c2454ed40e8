#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "src/tunnel/loop/stack_runner.hpp"

namespace burrow::tunnel {

// A thread of its own with its event loop, running a stack of one address with TCP over
// it: the network thread, and each loop that takes a share of the TCP connections. All
// that touches the stack, its TCP layer and its runner runs on this thread.
class StackLoop {
 public:
  // Pushes the packets the stack sends, a turn's batch at a time, on this loop's thread.
  using Sink = StackRunner::Sink;

  // `name` shows in top -H and perf; at most 15 characters. Without a sink, packets wait
  // for the runner's take_outbound().
  static Result<std::unique_ptr<StackLoop>> create(const IpAddress& local, const IpAddress& dns,
                                                   int mtu, const std::string& name,
                                                   Sink sink = {});
  // Lets go of the stack on its thread, then stops the thread.
  ~StackLoop();
  StackLoop(const StackLoop&) = delete;
  StackLoop& operator=(const StackLoop&) = delete;

  // On any thread.
  asio::io_context& context() { return io_; }
  // On this loop's thread only.
  StackRunner& runner() { return *runner_; }
  net::TcpLayer& tcp() { return *tcp_; }
  net::Stack& stack() { return *stack_; }

 private:
  StackLoop() = default;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  SystemRandom random_;
  std::unique_ptr<net::Stack> stack_;
  std::unique_ptr<net::TcpLayer> tcp_;
  std::unique_ptr<StackRunner> runner_;
  std::thread thread_;
};

}  // namespace burrow::tunnel
