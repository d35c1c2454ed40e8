#include "src/tunnel/device/wireguard_runner.hpp"

#include <algorithm>

#include "lib/wireguard/config_text.hpp"
#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/tcp_loops/tcp_flow.hpp"
#include "src/tunnel/workers/thread_plan.hpp"
#include "src/tunnel/workers/worker_slots.hpp"

namespace burrow::tunnel {
namespace {

// Packets taken from the stack per turn of the loop, so that a busy sender cannot starve
// the receive side.
constexpr size_t kStackBudget = 256;
// Only the packets of one connection must leave in order, so the wire workers send at once
// when their packets belong to different connections: each connection's packets keep to
// one of these ordering lanes. The more lanes, the less often two busy connections share
// one.
constexpr unsigned kWireLanes = 16;

}  // namespace

WireGuardRunner::WireGuardRunner(asio::io_context& io, PacketDevice& packets, wg::DeviceLog& log,
                                 Random& random, Options options)
    : io_(io),
      packets_(packets),
      log_(log),
      device_(std::in_place, log, random),
      transport_(
          io,
          [this](std::span<Received> batch, const std::shared_ptr<const void>& buffer) {
            on_datagrams(batch, buffer);
          },
          options.transport),
      timer_(io,
             [this](Instant now) {
               device_->on_timer(now);
               pump(now);
             }),
      drop_report_(log),
      busy_(options.cpu_clock),
      open_path_(
          io, options.open_workers,
          {.deliver = [this](std::vector<wg::Inbound>& batch,
                             bool from_worker) { on_opened(batch, from_worker); },
           .pause_receiving = [this](bool paused) { pause_receiving(kOpenWorkersBehind, paused); }},
          busy_),
      seal_path_(io, seal_options(options), seal_io(), busy_) {
  const wg::DropCounters& drops = device_->drops();
  drop_report_.watch("packets from the peer with an inner source address outside its allowed IPs",
                     drops, wg::Drop::wrong_source);
  drop_report_.watch("handshake messages with a bad MAC (made for another public key?)", drops,
                     wg::Drop::bad_mac);
  drop_report_.watch("handshake messages that failed to open, were replayed or came too fast",
                     drops, wg::Drop::handshake_refused);
  drop_report_.watch("datagrams to the peer that the host's socket would not take", [this] {
    return transport_.counters()[UdpEvent::send_dropped] +
           transport_.counters()[UdpEvent::backlog_dropped] +
           seal_path_.counted(UdpEvent::send_dropped);
  });
  drop_report_.watch(
      "batches of packets the crypto workers dropped (a queue past its cap, or "
      "no memory left)",
      [this] { return seal_path_.lost() + open_path_.lost(); });
  log_threads_missing("wire worker", seal_path_.workers(), helper_count(options.wire_workers));
  log_threads_missing("open worker", open_path_.workers(), helper_count(options.open_workers));
  device_->set_mtu(size_t(packets.mtu()));
  // The stack lives on the network thread, so that is where we sign up with it. It calls
  // only when its queue stops being empty, so a first look takes what already waits.
  asio::dispatch(io_, device_open_.guard([this] {
    packets_.on_outbound([this] { on_stack_outbound(); });
    packets_.on_inbound_backlog([this](bool behind) { pause_receiving(kStackBehind, behind); });
    on_stack_outbound();
  }));
}

SealPath::Options WireGuardRunner::seal_options(const Options& options) {
  return {.workers = options.wire_workers,
          .hold_stack_at = options.hold_stack_at,
          .release_stack_at = options.release_stack_at,
          .lanes = kWireLanes,
          .lane_of = [](const wg::Outbound& o) {
            return unsigned(lane_of_sent(o.inner(), kWireLanes));
          }};
}

SealPath::Io WireGuardRunner::seal_io() {
  return {
      .send_here = [this](std::vector<Datagram>& batch) { transport_.send(batch); },
      .backlogged = [this] { return transport_.backlogged(); },
      .send_from_worker =
          [this](std::vector<Datagram>& batch, UdpTransport::Sender& sender) {
            transport_.send_waiting(batch, sender);
          },
      .hold_stack = [this](bool held) { packets_.hold_outbound(held); },
      .on_room = [this] { on_stack_outbound(); },
  };
}

// Closes on the loop whenever the loop still runs, even if it has not yet reached the
// work the constructor left it: that work is guarded and finds the device gone. A loop
// that has stopped runs nothing more, so then the close happens here, with nothing of ours
// on any thread.
WireGuardRunner::~WireGuardRunner() {
  if (io_.stopped()) {
    close_on_loop();
  } else {
    close();
  }
}

Status WireGuardRunner::apply(std::string_view config_text) {
  return run_on_loop(io_, [this, config_text]() -> Status {
    if (!device_) return fail("the WireGuard device is closed");
    const Instant now = Clock::now();
    Status status = device_->apply(wg::parse_set_text(config_text), now);
    // The transport's settings take effect at once (a listen port while open, by a new
    // bind), failing as the protocol reports I/O and bind errors.
    std::optional<Error> transport;
    if (Status s = transport_.set_fwmark(device_->fwmark()); !s) {
      transport = Error{"IPC error -5: failed to set fwmark: " + s.error().text};
    }
    const uint16_t port = device_->listen_port();
    if (!transport && transport_.is_open() && port != 0 && port != transport_.port()) {
      seal_path_.drain();  // it sends through the sockets about to be replaced
      if (Status s = transport_.open(port); !s) {
        transport = Error{"IPC error -98: failed to set listen_port: " + s.error().text};
      }
    }
    if (transport) {
      log_.error(transport->text);
      if (status) status = std::unexpected(*transport);
    }
    pump(now);
    return status;
  });
}

Status WireGuardRunner::up() {
  return run_on_loop(io_, [this] { return up_on_loop(); });
}

Status WireGuardRunner::up_on_loop() {
  if (!device_) return fail("the WireGuard device is closed");
  if (!transport_.is_open()) {
    if (Status opened = transport_.open(device_->listen_port()); !opened) return opened;
    log_.verbose("host UDP transport on port " + std::to_string(transport_.port()));
  }
  const Instant now = Clock::now();
  device_->up(now);
  pump(now);
  return {};
}

void WireGuardRunner::close() {
  run_on_loop(io_, [this] { close_on_loop(); });
}

// The workers go quiet first: they send through the transport and post back through
// tickets of their own, so nothing they use changes under them.
void WireGuardRunner::close_on_loop() {
  if (!device_) return;
  log_.verbose("device closing");
  seal_path_.drain();
  open_path_.stop();
  device_open_.revoke();
  packets_.on_outbound(nullptr);
  packets_.on_inbound_backlog(nullptr);
  transport_.close();
  timer_.stop();
  device_->down();
  device_.reset();  // the peer, its sessions and every key go, wiped
  log_.verbose("device closed");
}

uint16_t WireGuardRunner::port() {
  return run_on_loop(io_, [this] { return transport_.port(); });
}

wg::DropCounters WireGuardRunner::drops() {
  return run_on_loop(io_, [this] { return device_ ? device_->drops() : wg::DropCounters{}; });
}

std::string WireGuardRunner::get_text() {
  return run_on_loop(io_, [this] {
    if (!device_) return std::string();
    wg::DeviceSnapshot snap;
    snap.listen_port = transport_.is_open() ? transport_.port() : device_->listen_port();
    snap.fwmark = device_->fwmark();
    for (const wg::PeerInfo& info : device_->peers()) {
      wg::PeerSnapshot& peer = snap.peers.emplace_back();
      peer.public_key = info.public_key;
      peer.endpoint = info.endpoint;
      peer.last_handshake = info.last_handshake;
      peer.tx_bytes = info.tx_bytes;
      peer.rx_bytes = info.rx_bytes;
      peer.persistent_keepalive = info.persistent_keepalive_seconds;
      peer.allowed_ips = info.allowed_ips;
    }
    return wg::format_get_text(snap, wg::Secrets::hidden);
  });
}

// The datagrams stay where the transport received them: a data message is copied out only
// as it is opened, here or on an open worker.
void WireGuardRunner::on_datagrams(std::span<Received> batch,
                                   const std::shared_ptr<const void>& buffer) {
  const Instant now = Clock::now();
  busy_.update(now);
  for (const Received& r : batch) {
    if (auto data = device_->put_inbound_unopened(r.bytes, r.from, now)) {
      unopened_.push_back(std::move(*data));
    }
  }
  open_path_.open(unopened_, buffer);
  pump(now);
}

// Opened here or on a worker, the batch comes back in the order it came in. One opened
// here is followed by the pump of the batch it came in.
void WireGuardRunner::on_opened(std::vector<wg::Inbound>& batch, bool from_worker) {
  if (!device_) return;
  const Instant now = Clock::now();
  for (wg::Inbound& in : batch) device_->put_opened(std::move(in), now);
  batch.clear();
  if (from_worker) pump(now);
}

void WireGuardRunner::pause_receiving(PauseReason reason, bool paused) {
  const unsigned before = paused_by_;
  paused_by_ = paused ? paused_by_ | reason : paused_by_ & ~reason;
  if (before == 0 && paused_by_ != 0) transport_.pause_receiving();
  if (before != 0 && paused_by_ == 0) transport_.resume_receiving();
}

// The stack may report packets while the device is handing it others (an echo reply to a
// request, say), so the packets are taken on a turn of their own, never from inside pump().
void WireGuardRunner::on_stack_outbound() {
  if (drain_posted_) return;
  drain_posted_ = true;
  asio::post(io_, device_open_.guard([this] { drain_stack(); }));
}

// Every packet put into the device is given its counter there, so no more are taken than
// the seal path has room for. The stack calls again only once it has had nothing to give,
// so a drain that stops before that comes back by itself: on the next turn while there is
// room, or else when the seal path makes some (it calls on_stack_outbound() then).
void WireGuardRunner::drain_stack() {
  drain_posted_ = false;
  const Instant now = Clock::now();
  busy_.update(now);
  const size_t budget = std::min(kStackBudget, seal_path_.room());
  size_t taken = 0;
  for (; taken < budget; ++taken) {
    std::optional<Packet> p = packets_.take_outbound();
    if (!p) break;
    device_->put_outbound(std::move(*p), now);
  }
  pump(now);
  if (taken == budget && (budget == kStackBudget || seal_path_.room() > 0)) on_stack_outbound();
}

void WireGuardRunner::send_outgoing() {
  while (std::optional<wg::Outbound> o = device_->take_outbound_unsealed()) {
    outgoing_.push_back(std::move(*o));
  }
  seal_path_.send(outgoing_);
}

// Moves everything the device has ready to where it goes, then re-arms the timer. `now`
// is the time of the event that made it ready; decrypted packets go to the stack with it.
void WireGuardRunner::pump(Instant now) {
  if (!device_) return;
  send_outgoing();
  while (std::optional<Packet> p = device_->take_inbound())
    packets_.put_inbound(std::move(*p), now);
  if (device_->handshakes_completed() != sessions_seen_) {
    sessions_seen_ = device_->handshakes_completed();
    if (on_new_session_) on_new_session_(now);
  }
  timer_.arm(device_->next_deadline());
  drop_report_.check(now);
}

}  // namespace burrow::tunnel
