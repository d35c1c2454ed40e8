#include "lib/netstack/tcp/tcp_layer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lib/netstack/ip/address.hpp"
#include "lib/netstack/ip/ports.hpp"
#include "lib/netstack/tcp/handshake.hpp"
#include "lib/netstack/tcp/rtt_estimator.hpp"
#include "lib/netstack/wire/icmp.hpp"

namespace burrow::net {
namespace {

// Errors that say our packets will never get through: the peer host has no such port or
// protocol (RFC 1122 4.2.3.9's hard errors, whose code 4 is path MTU news here), or a
// filter refuses them for good. Network and host unreachable, and ICMPv6's no route and
// address unreachable, stay soft (RFC 9293 3.9.2.2): routes come back.
bool is_hard_error(const IcmpError& e) {
  if (e.src.is4()) {
    if (e.type != icmp4::kUnreachable) return false;
    switch (e.code) {
      case icmp4::kCodeProtocolUnreachable:
      case icmp4::kCodePortUnreachable:
      case icmp4::kCodeNetProhibited:
      case icmp4::kCodeHostProhibited:
      case icmp4::kCodeProhibited:
        return true;
      default:
        return false;
    }
  }
  return e.type == icmp6::kUnreachable &&
         (e.code == icmp6::kCodePortUnreachable || e.code == icmp6::kCodeProhibited);
}

}  // namespace

size_t FourTupleHash::operator()(const FourTuple& t) const {
  const auto bytes = tuple_bytes(t.local(), t.remote());
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TcpLayer::TcpLayer(IpSender& ip, Random& random, OwnsAddress owns, ClockFn clock, TcpConfig config)
    : ip_(ip),
      random_(random),
      owns_(std::move(owns)),
      clock_(std::move(clock)),
      config_(config),
      isn_(random),
      cookies_(random),
      reset_tokens_(config.reset_rate) {}

TcpLayer::~TcpLayer() {
  // Connections and listeners may outlive the layer in their owners' hands: cut them off.
  for (auto& l : listeners_) l->set_on_acceptable(nullptr);
}

Result<std::shared_ptr<TcpListener>> TcpLayer::listen(std::optional<IpAddress> address,
                                                      uint16_t port) {
  if (address) address = canonical(*address);
  auto scope = TcpListener::Scope::one_address;
  if (!address || (address->is6() && address->is_unspecified())) {
    scope = TcpListener::Scope::every_address;
  } else if (address->is4() && address->is_unspecified()) {
    scope = TcpListener::Scope::every_ipv4;
  }
  const auto failure = [&](const char* reason) {
    return fail("listen tcp " + format_addr_port(address, port) + ": " + reason);
  };
  // An IPv6 address must be ours; an IPv4 one may be anything (it just never receives).
  if (scope == TcpListener::Scope::one_address && address->is6() && !owns_(*address)) {
    return failure("bad local address");
  }
  const auto in_use = [&](uint16_t p) {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const auto& l) { return l->port() == p; });
  };
  if (port == 0) {
    auto picked = pick_ephemeral_port(random_, in_use);
    if (!picked) return failure("no free port");
    port = *picked;
  } else if (in_use(port)) {
    return failure("address already in use");
  }
  auto listener = std::make_shared<TcpListener>(address, scope, port, config_.backlog,
                                                [this](TcpListener& l) { remove_listener(l); });
  listeners_.push_back(listener);
  return listener;
}

void TcpLayer::remove_listener(TcpListener& listener) {
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == &listener; });
}

TcpListener* TcpLayer::find_listener(const IpAddress& local, uint16_t port) const {
  TcpListener* best = nullptr;
  if (refusing_) return best;
  for (const auto& l : listeners_) {
    if (l->port() != port || !l->matches(local)) continue;
    // The most specific listener wins: one address, then a family, then everything.
    if (!best || l->scope() < best->scope()) best = l.get();
  }
  return best;
}

uint32_t TcpLayer::timestamp_offset(const FourTuple& tuple) const {
  // A keyed hash of the tuple (ends swapped, so it is not the ISN's offset): steady for
  // one tuple, which lets a SYN cookie's timestamp clock match the connection's later.
  return isn_.generate(tuple.remote(), tuple.local(), Instant{}).value;
}

void TcpLayer::receive(const IpInfo& ip, Bytes segment, Instant now) {
  now = latest(now);
  counters_.add(TcpEvent::segments);
  auto seg = parse_tcp(segment, ip.src, ip.dst, !ip.link_authenticated);
  if (!seg) {
    counters_.add(seg.error() == TcpParseError::bad_checksum ? TcpEvent::bad_checksum
                                                             : TcpEvent::malformed);
    return;
  }
  if (seg->src_port == 0 || seg->dst_port == 0) {
    counters_.add(TcpEvent::malformed);
    return;
  }
  const FourTuple tuple{ip.dst, seg->dst_port, ip.src, seg->src_port};
  std::optional<Seq> min_iss;
  if (auto it = connections_.find(tuple); it != connections_.end()) {
    auto c = it->second;
    c->on_segment(*seg, now);
    return;
  }
  if (auto final_seq = time_wait_.reuse(tuple, *seg)) {
    // A new incarnation replaces the TIME-WAIT; its ISN must lie beyond the old one's.
    min_iss = *final_seq + (1u << 17);
  } else if (time_wait_.on_segment(tuple, *seg, now)) {
    return;
  }
  TcpListener* listener = find_listener(ip.dst, seg->dst_port);
  if (!listener) {
    reply_reset(tuple, *seg, now);
    return;
  }
  on_listen(*listener, tuple, *seg, min_iss, now);
}

void TcpLayer::on_listen(TcpListener& listener, const FourTuple& tuple, const TcpSegment& seg,
                         std::optional<Seq> min_iss, Instant now) {
  // RFC 9293 3.10.7.2.
  if (seg.has(kTcpRst)) return;
  if (seg.has(kTcpAck)) {
    if (!seg.has(kTcpSyn)) {
      accept_cookie(listener, tuple, seg, now);
    } else {
      reply_reset(tuple, seg, now);
    }
    return;
  }
  if (!seg.has(kTcpSyn)) return;
  if (!listener.has_room()) {
    // A full accept queue: let the peer retry its SYN rather than refuse it.
    counters_.add(TcpEvent::syns_dropped);
    return;
  }
  if (listener.half_open() >= config_.syn_queue) {
    send_cookie_syn_ack(tuple, seg, now);
    return;
  }
  Seq iss = isn_.generate(tuple.local(), tuple.remote(), now);
  if (min_iss && seq_lt(iss, *min_iss)) iss = *min_iss;
  auto c = TcpConnection::from_syn(*this, tuple, seg, iss, listener.weak_from_this(), now);
  listener.half_open_started();
  connections_.emplace(tuple, c);
  changed(*c);
}

void TcpLayer::accept_cookie(TcpListener& listener, const FourTuple& tuple, const TcpSegment& seg,
                             Instant now) {
  std::optional<uint32_t> echo;
  if (seg.options.timestamps) echo = seg.options.timestamps->echo;
  auto params = cookies_.check(tuple.local(), tuple.remote(), seg.seq, seg.ack, echo, now);
  if (!params) {
    reply_reset(tuple, seg, now);
    return;
  }
  if (!listener.has_room()) return;  // as for a stateful handshake: the peer retries
  counters_.add(TcpEvent::cookies_accepted);
  auto c = TcpConnection::from_cookie(*this, tuple, seg, *params, now);
  connections_.emplace(tuple, c);
  listener.enqueue(c);
  c->on_segment(seg, now);  // the ACK may carry data already
}

void TcpLayer::send_cookie_syn_ack(const FourTuple& tuple, const TcpSegment& syn, Instant now) {
  CookieParams params;
  params.mss = syn.options.mss.value_or(default_mss(tuple.local_addr));
  params.timestamps = syn.options.timestamps.has_value();
  // Window scale and SACK survive only inside the timestamp; without it they are not
  // offered, or the two ends would disagree about them.
  if (params.timestamps) {
    if (syn.options.window_scale)
      params.wscale = std::min(*syn.options.window_scale, kMaxWindowShift);
    params.sack_permitted = syn.options.sack_permitted;
  }
  const uint32_t ts_now = timestamp_now(now, timestamp_offset(tuple));
  const auto issued = cookies_.make(tuple.local(), tuple.remote(), syn.seq, params, now, ts_now);
  SynAckOffer offer{params.wscale.has_value(), params.sack_permitted, std::nullopt};
  if (params.timestamps) {
    offer.timestamps = TcpTimestamps{issued.tsval.value_or(ts_now), syn.options.timestamps->value};
  }
  const SynAck s = make_syn_ack(tuple, issued.isn, syn.seq + 1, ip_.mtu(), config_, offer);
  ip_.send(tuple.local_addr, tuple.remote_addr, kProtoTcp,
           build_tcp_segment(s.fields, s.options, {}, {}, tuple.local_addr, tuple.remote_addr));
  counters_.add(TcpEvent::cookies_sent);
}

void TcpLayer::reply_reset(const FourTuple& tuple, const TcpSegment& seg, Instant now) {
  if (seg.has(kTcpRst)) return;  // never answer a reset
  if (now - reset_refill_ >= std::chrono::seconds(1)) {
    reset_refill_ = now;
    reset_tokens_ = config_.reset_rate;
  }
  if (reset_tokens_ == 0) {
    counters_.add(TcpEvent::resets_limited);
    return;
  }
  --reset_tokens_;
  counters_.add(TcpEvent::resets_sent);
  // RFC 9293 3.10.7.1: take the sequence number from the ACK, or acknowledge the segment.
  TcpFields f{tuple.local_port, tuple.remote_port, Seq(0), Seq(0), kTcpRst, 0};
  if (seg.has(kTcpAck)) {
    f.seq = seg.ack;
  } else {
    f.ack = seg.seq + seg.seq_len();
    f.flags |= kTcpAck;
  }
  ip_.send(tuple.local_addr, tuple.remote_addr, kProtoTcp,
           build_tcp_segment(f, {}, {}, {}, tuple.local_addr, tuple.remote_addr));
}

void TcpLayer::receive_icmp_error(const IcmpError& error, Instant now) {
  now = latest(now);
  if (error.protocol != kProtoTcp || error.transport_header.size() < 8) return;
  const uint8_t* h = error.transport_header.data();
  const FourTuple tuple{error.src, load_be16(h), error.dst, load_be16(h + 2)};
  auto it = connections_.find(tuple);
  if (it == connections_.end()) return;
  auto c = it->second;
  const Seq seq(load_be32(h + 4));
  if (error.kind == IcmpError::Kind::packet_too_big) {
    c->on_packet_too_big(error.mtu, seq, now);
  } else if (is_hard_error(error)) {
    c->on_hard_error(seq, now);
  }
  // Everything else is soft: the timers handle a real outage.
}

Instant TcpLayer::next_deadline() const {
  const Instant connections = timers_.empty() ? kNever : timers_.begin()->first;
  return std::min(connections, time_wait_.next_deadline());
}

void TcpLayer::on_timer(Instant now) {
  now = latest(now);
  time_wait_.expire(now);
  std::vector<std::shared_ptr<TcpConnection>> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) {
    due.push_back(it->second->shared_from_this());
  }
  for (auto& c : due) c->on_timer(now);
}

void TcpLayer::on_path_restored(Instant now) {
  now = latest(now);
  std::vector<std::shared_ptr<TcpConnection>> all;
  for (auto& [tuple, c] : connections_) all.push_back(c);
  for (auto& c : all) c->on_path_restored(now);
}

void TcpLayer::hold_output(bool held, Instant now) {
  if (held == output_held_) return;
  output_held_ = held;
  if (held) return;
  now = latest(now);
  std::vector<std::weak_ptr<TcpConnection>> waiting;
  waiting.swap(held_back_);
  for (const std::weak_ptr<TcpConnection>& w : waiting) {
    if (std::shared_ptr<TcpConnection> c = w.lock()) c->on_output_released(now);
  }
}

bool TcpLayer::output_held(TcpConnection& c) {
  if (!output_held_) return false;
  if (!c.output_waits) {
    c.output_waits = true;
    held_back_.push_back(c.weak_from_this());
  }
  return true;
}

void TcpLayer::changed(TcpConnection& c) {
  if (c.scheduled_at != kNever) timers_.erase({c.scheduled_at, &c});
  c.scheduled_at = kNever;
  if (c.state() == TcpState::time_wait) enter_time_wait(c);
  if (c.state() == TcpState::closed) {
    forget(c);
    return;
  }
  const Instant d = c.deadline();
  if (d != kNever) {
    timers_.emplace(d, &c);
    c.scheduled_at = d;
    deadline_moved();
  }
}

void TcpLayer::enter_time_wait(TcpConnection& c) {
  // TIME-WAIT needs a few words, not the control block and its buffers: the connection
  // closes (for an application still holding it, as if TIME-WAIT were over) and goes.
  // The event that brought TIME-WAIT ran at latest_.
  time_wait_.add(c.tuple(), c.leave_for_time_wait(latest_));
}

size_t TcpLayer::abort_all() {
  refusing_ = true;
  std::vector<std::shared_ptr<TcpConnection>> all;
  all.reserve(connections_.size());
  for (const auto& [tuple, connection] : connections_) all.push_back(connection);
  for (const auto& connection : all) connection->abort();  // each forgets itself
  return all.size();
}

std::shared_ptr<TcpConnection> TcpLayer::release(const FourTuple& tuple) {
  auto it = connections_.find(tuple);
  if (it == connections_.end()) return nullptr;
  std::shared_ptr<TcpConnection> c = it->second;
  // A handshake and an accept queue still count on the listener, which stays here.
  if (c->state() == TcpState::syn_received || c->listener()) return nullptr;
  forget(*c);
  if (std::exchange(c->output_waits, false)) {
    std::erase_if(held_back_, [&](const std::weak_ptr<TcpConnection>& w) { return w.lock() == c; });
  }
  c->released_at = latest_;
  return c;
}

void TcpLayer::adopt(std::shared_ptr<TcpConnection> c, Instant now) {
  // The two threads' clocks were read at different moments: this one may lag.
  now = latest(std::max(now, c->released_at));
  c->move_to(*this);
  if (refusing_ || knows(c->tuple())) {
    c->abort();
    return;
  }
  connections_.emplace(c->tuple(), c);
  // A pass sends only what the windows and the pacer let go, which is nothing unless the
  // old layer's link held it back; a held link here notes it for when it goes.
  if (output_held(*c)) {
    changed(*c);
    return;
  }
  c->on_output_released(now);  // schedules it
}

void TcpLayer::forget(TcpConnection& c) {
  if (c.scheduled_at != kNever) timers_.erase({c.scheduled_at, &c});
  c.scheduled_at = kNever;
  auto it = connections_.find(c.tuple());
  if (it != connections_.end() && it->second.get() == &c) connections_.erase(it);
}

}  // namespace burrow::net
