#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/tcp/isn.hpp"
#include "lib/netstack/tcp/syn_cookie.hpp"
#include "lib/netstack/tcp/tcp_connection.hpp"
#include "lib/netstack/tcp/tcp_context.hpp"
#include "lib/netstack/tcp/tcp_listener.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"
#include "lib/netstack/tcp/time_wait.hpp"

namespace burrow::net {

// The TCP of the stack: demultiplexes segments to connections (by 4-tuple) and listeners
// (by local address and port), answers segments for no socket with RST, and keeps every
// connection's timers. Passive open only.
class TcpLayer final : public Transport, private TcpContext {
 public:
  // Whether an address belongs to the stack's interface.
  using OwnsAddress = std::function<bool(const IpAddress&)>;
  // The current time, for socket calls that come from the application.
  using ClockFn = std::function<Instant()>;

  TcpLayer(IpSender& ip, Random& random, OwnsAddress owns, ClockFn clock, TcpConfig config = {});
  ~TcpLayer() override;

  // Opens a listener. No address: every address of the stack, IPv4 and IPv6; the IPv4
  // or IPv6 unspecified address: every address of that family (:: takes both). Port 0
  // picks a free port of the ephemeral range. An IPv4 address the stack does not own is
  // accepted (it never receives); an IPv6 one is refused.
  Result<std::shared_ptr<TcpListener>> listen(std::optional<IpAddress> address, uint16_t port);

  // Resets every connection at once (ABORT, RFC 9293 section 3.10.5), those still waiting
  // to be accepted included, so that no peer is left waiting on one: for a process on its
  // way out. Their reads and writes fail from then on, and the layer takes no new
  // connection: a SYN is answered with RST, as where nothing listens. TIME-WAIT is left
  // alone. Returns how many it reset.
  size_t abort_all();

  // Takes an established connection out of the layer, for another layer to adopt on
  // another thread, mid-transfer: it sends nothing and changes no TCP state; buffers,
  // deadlines, timestamps and congestion state go with it, and so do its callbacks.
  // nullptr, with nothing changed, when the layer has no such connection or it cannot
  // move: in SYN-RECEIVED, waiting to be accepted, or in TIME-WAIT (a record, not a
  // connection). From then on the layer does not know the tuple: the caller must see
  // that its segments reach the adopting layer, or this one resets them.
  std::shared_ptr<TcpConnection> release(const FourTuple& tuple);
  // Takes a connection another layer released, on this layer's thread: its timers run
  // here, and what it had waiting for a held link goes as this layer's link allows. A
  // layer that takes no new connections (abort_all), or that knows the tuple already (a
  // caller's fault), aborts it instead: RST, and its reader and writer are called back.
  void adopt(std::shared_ptr<TcpConnection> connection, Instant now);

  // Transport.
  void receive(const IpInfo& ip, Bytes segment, Instant now) override;
  void receive_icmp_error(const IcmpError& error, Instant now) override;
  Instant next_deadline() const override;
  void on_timer(Instant now) override;
  void on_path_restored(Instant now) override;
  void hold_output(bool held, Instant now) override;

  const TcpCounters& counters() const { return counters_; }
  // Connections, those in TIME-WAIT included.
  size_t connection_count() const { return connections_.size() + time_wait_.size(); }
  size_t time_wait_count() const { return time_wait_.size(); }
  bool in_time_wait(const FourTuple& tuple) const { return time_wait_.contains(tuple); }
  // Whether the layer holds any state for the tuple: a connection, half-open or in TIME-WAIT.
  bool knows(const FourTuple& tuple) const {
    return connections_.contains(tuple) || time_wait_.contains(tuple);
  }

 private:
  // TcpContext.
  IpSender& ip() override { return ip_; }
  const TcpConfig& config() const override { return config_; }
  const IsnGenerator& isn() const override { return isn_; }
  Instant now() const override { return latest(clock_()); }
  uint32_t timestamp_offset(const FourTuple& tuple) const override;
  TcpCounters& tally() override { return counters_; }
  void changed(TcpConnection& connection) override;
  bool output_held(TcpConnection& connection) override;

  // The time for all the layer does: the latest of what its callers and its clock said.
  // Time never runs backwards for a connection then, even when packets and socket calls
  // come with clocks read at different moments: a TSval below one already sent makes
  // the peer drop the segment (PAWS), and RACK would take a fresh copy for an old one.
  Instant latest(Instant t) const {
    if (t > latest_) latest_ = t;
    return latest_;
  }
  void on_listen(TcpListener& listener, const FourTuple& tuple, const TcpSegment& seg,
                 std::optional<Seq> min_iss, Instant now);
  void accept_cookie(TcpListener& listener, const FourTuple& tuple, const TcpSegment& seg,
                     Instant now);
  void send_cookie_syn_ack(const FourTuple& tuple, const TcpSegment& syn, Instant now);
  void reply_reset(const FourTuple& tuple, const TcpSegment& seg, Instant now);
  TcpListener* find_listener(const IpAddress& local, uint16_t port) const;
  void forget(TcpConnection& connection);
  void enter_time_wait(TcpConnection& connection);
  void remove_listener(TcpListener& listener);

  IpSender& ip_;
  Random& random_;
  OwnsAddress owns_;
  ClockFn clock_;
  mutable Instant latest_{};
  TcpConfig config_;
  IsnGenerator isn_;
  SynCookies cookies_;
  std::unordered_map<FourTuple, std::shared_ptr<TcpConnection>, FourTupleHash> connections_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  bool refusing_ = false;  // since abort_all
  std::set<std::pair<Instant, TcpConnection*>> timers_;
  // While the link is held: the connections that had something to send.
  bool output_held_ = false;
  std::vector<std::weak_ptr<TcpConnection>> held_back_;
  TimeWaitTable time_wait_{*this};
  // Token bucket for RSTs to segments for no socket.
  uint32_t reset_tokens_ = 0;
  Instant reset_refill_{};
  TcpCounters counters_;
};

}  // namespace burrow::net
