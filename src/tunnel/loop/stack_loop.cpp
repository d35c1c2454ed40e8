/*
 * Builds a stack, its TCP layer and its runner on the caller's thread, then starts the thread that
 * runs their event loop. From then on they belong to that thread, so the destructor has them torn
 * down there and waits before it joins. A failed create() goes through the same destructor, which
 * copes with a half-built loop.
 */
#include "src/tunnel/loop/stack_loop.hpp"

#include <pthread.h>

#include <system_error>

#include "src/tunnel/loop/run_on_loop.hpp"

namespace burrow::tunnel {

Result<std::unique_ptr<StackLoop>> StackLoop::create(const IpAddress& local, const IpAddress& dns,
                                                     int mtu, const std::string& name, Sink sink) {
  std::unique_ptr<StackLoop> loop(new StackLoop());
  auto stack = net::Stack::create(local, dns, mtu, loop->random_);
  if (!stack) return std::unexpected(stack.error());
  loop->stack_ = std::move(*stack);
  net::Stack& s = *loop->stack_;
  loop->tcp_ = std::make_unique<net::TcpLayer>(
      s.ip_sender(), loop->random_, [&s](const IpAddress& a) { return s.owns(a); },
      // Socket calls run at the runner's time; those made after it went, at the stack's.
      [l = loop.get()] { return l->runner_ ? l->runner_->now_for_call() : l->stack_->now(); });
  s.attach_tcp(loop->tcp_.get());
  loop->runner_ = std::make_unique<StackRunner>(loop->io_, s);
  if (sink) loop->runner_->set_outbound_sink(std::move(sink));
  try {
    // Started last, so the setup above needs no lock; a settle posted by then waits in io_ until
    // run() picks it up.
    loop->thread_ = std::thread([io = &loop->io_, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      io->run();
    });
  } catch (const std::system_error& e) {  // a limit on threads (RLIMIT_NPROC, pids.max)
    return fail("cannot start thread " + name + ": " + e.what());
  }
  return loop;
}

StackLoop::~StackLoop() {
  const auto let_go = [this] {
    // The runner goes first because its destructor clears its callbacks on the stack; TCP is
    // detached before it is freed, so the stack keeps no dangling pointer.
    runner_.reset();
    if (stack_) stack_->attach_tcp(nullptr);
    tcp_.reset();
  };
  if (!thread_.joinable()) {  // it never started: nothing runs on the loop
    let_go();
    return;
  }
  // Must come before stop(): it blocks until the loop has run let_go.
  run_on_loop(io_, let_go);
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace burrow::tunnel
