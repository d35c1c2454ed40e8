#include "lib/netstack/tcp/tcp_listener.hpp"

namespace burrow::net {

TcpListener::TcpListener(std::optional<IpAddress> address, Scope scope, uint16_t port,
                         size_t backlog, std::function<void(TcpListener&)> on_close)
    : address_(address),
      scope_(scope),
      port_(port),
      backlog_(backlog),
      on_close_(std::move(on_close)) {}

bool TcpListener::matches(const IpAddress& local) const {
  switch (scope_) {
    case Scope::one_address:
      return address_ && *address_ == local;
    case Scope::every_ipv4:
      return local.is4();
    case Scope::every_address:
      return true;
  }
  return false;
}

Result<std::shared_ptr<TcpConnection>> TcpListener::try_accept() {
  if (closed_)
    return fail("accept tcp " + format_addr_port(address_, port_) + ": use of closed listener");
  if (queue_.empty()) return std::shared_ptr<TcpConnection>();
  auto c = std::move(queue_.front());
  queue_.pop_front();
  c->forget_listener();
  return c;
}

void TcpListener::enqueue(std::shared_ptr<TcpConnection> connection) {
  queue_.push_back(std::move(connection));
  if (on_acceptable_) on_acceptable_();
}

void TcpListener::close() {
  if (closed_) return;
  closed_ = true;
  on_acceptable_ = nullptr;
  auto queue = std::move(queue_);
  for (auto& c : queue) {
    c->forget_listener();
    c->abort();
  }
  if (on_close_) on_close_(*this);
}

}  // namespace burrow::net
