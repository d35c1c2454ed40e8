#include "lib/netstack/stack.hpp"

#include <algorithm>

#include "lib/netstack/ip/address.hpp"

namespace burrow::net {

Result<std::unique_ptr<Stack>> Stack::create(const IpAddress& local_in, const IpAddress& dns,
                                             int mtu, Random& random) {
  const IpAddress local = canonical(local_in);
  if (local.is_unspecified())
    return fail("create stack: unspecified local address " + local.to_string());
  const int minimum = local.is4() ? 576 : 1280;  // RFC 791 / RFC 8200 5
  if (mtu < minimum || mtu > 65535) {
    return fail("create stack: MTU " + std::to_string(mtu) + " out of range for " +
                local.to_string());
  }
  return std::unique_ptr<Stack>(new Stack(local, dns, mtu, random));
}

Stack::Stack(const IpAddress& local, const IpAddress& dns, int mtu, Random& random)
    : mtu_(mtu),
      dns_(dns),
      ip_(local, size_t(mtu), random, time_),
      echo_(ip_, random, ip_.local(), ip_.drops()),
      udp_(ip_, ip_, random, ip_.local(), ip_.drops()) {
  ip_.attach(kProtoIcmp, &echo_);
  ip_.attach(kProtoUdp, &udp_);
  echo_.on_deadline_moved(forward_deadline_moved());
}

std::function<void()> Stack::forward_deadline_moved() {
  return [this] {
    if (deadline_moved_) deadline_moved_();
  };
}

void Stack::on_outbound(std::function<void()> callback) {
  ip_.on_outbound(std::move(callback));
}

void Stack::put_inbound(Bytes packet, Instant now) {
  ip_.put_inbound(packet, time_.advance(now));
}

void Stack::attach_tcp(Transport* tcp) {
  if (tcp_) tcp_->on_deadline_moved(nullptr);
  tcp_ = tcp;
  if (tcp_) tcp_->on_deadline_moved(forward_deadline_moved());
  ip_.attach(kProtoTcp, tcp);
}

Instant Stack::next_deadline() const {
  Instant next = std::min({ip_.next_deadline(), echo_.next_deadline(), udp_.next_deadline()});
  return tcp_ ? std::min(next, tcp_->next_deadline()) : next;
}

void Stack::on_path_restored(Instant now) {
  now = time_.advance(now);
  if (tcp_) tcp_->on_path_restored(now);
}

void Stack::hold_output(bool held, Instant now) {
  now = time_.advance(now);
  if (tcp_) tcp_->hold_output(held, now);
}

void Stack::on_timer(Instant now) {
  now = time_.advance(now);
  ip_.on_timer(now);
  echo_.on_timer(now);
  udp_.on_timer(now);
  if (tcp_) tcp_->on_timer(now);
}

}  // namespace burrow::net
