#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/tcp/tcp_connection.hpp"

namespace burrow::net {

// A passive open: the LISTEN state of RFC 9293, with its queue of connections whose
// handshake has completed and that wait for try_accept.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Which local addresses the listener takes connections for.
  enum class Scope { one_address, every_ipv4, every_address };

  TcpListener(std::optional<IpAddress> address, Scope scope, uint16_t port, size_t backlog,
              std::function<void(TcpListener&)> on_close);

  // The address as asked for (none: every address of the stack) and the port chosen.
  const std::optional<IpAddress>& address() const { return address_; }
  uint16_t port() const { return port_; }
  AddrPort local() const { return {address_.value_or(IpAddress{}), port_}; }

  // The oldest connection waiting to be accepted, or nullptr when none waits (would
  // block); an error once the listener is closed.
  Result<std::shared_ptr<TcpConnection>> try_accept();
  // Called when a connection becomes ready to accept.
  void set_on_acceptable(std::function<void()> f) { on_acceptable_ = std::move(f); }
  // Stops listening; connections not yet accepted are reset.
  void close();
  bool closed() const { return closed_; }

  // --- the layer's side ---
  Scope scope() const { return scope_; }
  bool matches(const IpAddress& local) const;
  bool has_room() const { return !closed_ && queue_.size() < backlog_; }
  void enqueue(std::shared_ptr<TcpConnection> connection);
  size_t half_open() const { return half_open_; }
  void half_open_started() { ++half_open_; }
  void half_open_ended() {
    if (half_open_ > 0) --half_open_;
  }
  size_t queued() const { return queue_.size(); }

 private:
  std::optional<IpAddress> address_;
  Scope scope_;
  uint16_t port_;
  size_t backlog_;
  size_t half_open_ = 0;
  std::deque<std::shared_ptr<TcpConnection>> queue_;
  std::function<void()> on_acceptable_;
  std::function<void(TcpListener&)> on_close_;
  bool closed_ = false;
};

}  // namespace burrow::net
