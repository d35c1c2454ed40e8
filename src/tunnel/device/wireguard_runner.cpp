#include "src/tunnel/device/wireguard_runner.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

#include "lib/wireguard/config_text.hpp"
#include "src/tunnel/loop/run_on_loop.hpp"
#include "src/tunnel/tcp_loops/tcp_flow.hpp"

namespace burrow::tunnel {
namespace {

// Packets taken from the stack per turn of the loop, so that a busy sender cannot starve
// the receive side.
constexpr int kStackBudget = 256;
// Batches of fewer bytes are sealed or opened on this thread when nothing of theirs waits
// on the helper threads: an answer to a request, or a run of acknowledgements, costs less
// here than a wake-up of another thread.
constexpr size_t kHelperBatchBytes = 16 * 1024;
// A download seals and sends more than one core can, and half of a wire worker's time is
// the kernel's UDP send. Four workers sending side by side (see kWireLanes) carried four
// streams down 1.5 to 1.75 times as fast as two taking turns; the same two side by side
// were no faster. Two where there are a few cores, one below that.
constexpr unsigned kMostWireWorkers = 4;
const unsigned kWireWorkers = [] {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? kMostWireWorkers : cores > 2 ? 2 : 1;
}();
// One opener was full (0.99 core) with four streams up, and with it the upload; two
// carried them 1.25-1.45 times as fast, and one stream 1.05-1.25 times. Since the openers
// also copy each message out of the receive buffer, which the network thread used to do,
// three carry four streams up about 1.2 times as fast as two. Where there are few cores,
// one.
constexpr unsigned kMostOpeners = 3;
const unsigned kOpeners = std::thread::hardware_concurrency() >= 8 ? kMostOpeners : 1;
// Only the packets of one connection must leave in order, so the wire workers send at once
// when their packets belong to different connections: each connection's packets keep to
// one of these lanes. The more lanes, the less often two busy connections share one.
constexpr unsigned kWireLanes = 16;
// Each worker seals or opens on a lane of the session keys of its own; this thread's is 0.
// The wire workers use only send keys and the openers only receive keys, so the two kinds
// can share lane numbers.
unsigned helper_lane(unsigned worker) {
  return 1 + worker;
}
static_assert(1 + std::max(kMostWireWorkers, kMostOpeners) <= wg::crypto::TransportKey::kLanes);
// Batches out on the openers at most. Each holds a receive buffer, so when the openers
// fall behind, this thread stops receiving and the backlog waits in the kernel's socket
// buffer, bounded, rather than in ours: unbounded, four streams up once held 26 buffers
// (13 MiB). Two for each opener keep every one of them busy.
const size_t kMostBatchesOpening = 2 * kOpeners;

template <class Items, class Size>
size_t bytes_of(const Items& items, Size size) {
  return std::transform_reduce(items.begin(), items.end(), size_t{0}, std::plus<>{}, size);
}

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
      wire_senders_(kWireWorkers),
      wire_(
          "burrow-wire", kWireWorkers,
          [](std::vector<wg::Outbound>& batch, unsigned worker) {
            for (wg::Outbound& o : batch) o.seal(helper_lane(worker));
          },
          [this](std::vector<wg::Outbound>& lane, unsigned worker) {
            WireSender& mine = wire_senders_[worker];
            for (wg::Outbound& o : lane) mine.sealed.push_back(std::move(o.datagram));
            transport_.send_waiting(mine.sealed, mine.sender);
            sent_by_wire(lane.size());
          },
          {kWireLanes,
           [](const wg::Outbound& o) { return unsigned(lane_of_sent(o.inner(), kWireLanes)); }}),
      hold_stack_at_(options.hold_stack_at),
      release_stack_at_(options.release_stack_at),
      opener_(
          "burrow-open", kOpeners,
          [](std::vector<wg::Inbound>& batch, unsigned worker) {
            for (wg::Inbound& in : batch) in.open(helper_lane(worker));
          },
          [this](std::vector<wg::Inbound>& batch, unsigned) {
            asio::post(io_, device_open_.guard([this, opened = std::move(batch)]() mutable {
              on_opened(opened);
            }));
          }),
      timer_(io,
             [this](Instant now) {
               device_->on_timer(now);
               pump(now);
             }),
      drop_report_(log) {
  const wg::DropCounters& drops = device_->drops();
  drop_report_.watch("packets from the peer with an inner source address outside its allowed IPs",
                     drops, wg::Drop::wrong_source);
  drop_report_.watch("handshake messages with a bad MAC (made for another public key?)", drops,
                     wg::Drop::bad_mac);
  drop_report_.watch("handshake messages that failed to open, were replayed or came too fast",
                     drops, wg::Drop::handshake_refused);
  device_->set_mtu(size_t(packets.mtu()));
  // The stack lives on the network thread, so that is where we sign up with it. It calls
  // only when its queue stops being empty, so a first look takes what already waits.
  asio::dispatch(io_, device_open_.guard([this] {
    reached_loop_ = true;
    packets_.on_outbound([this] { on_stack_outbound(); });
    on_stack_outbound();
  }));
}

// A loop that has stopped, or never ran our work, will not run the close: it happens here
// and now, and with nothing of ours on the loop that is safe from any thread.
WireGuardRunner::~WireGuardRunner() {
  if (io_.stopped() || !reached_loop_) {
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
      wire_.drain();  // it sends through the sockets about to be replaced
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

void WireGuardRunner::close_on_loop() {
  if (!device_) return;
  log_.verbose("device closing");
  opener_.drain();  // it posts through the guard, which must not change under it
  device_open_.revoke();
  packets_.on_outbound(nullptr);
  wire_.drain();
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
// as it is opened, here or on an opener.
void WireGuardRunner::on_datagrams(std::span<Received> batch,
                                   const std::shared_ptr<const void>& buffer) {
  const Instant now = Clock::now();
  for (const Received& r : batch) {
    if (auto data = device_->put_inbound_unopened(r.bytes, r.from, now)) {
      unopened_.push_back(std::move(*data));
    }
  }
  open_inbound(buffer, now);
  pump(now);
}

// As with outgoing batches, none overtakes another: this thread opens a batch only while
// none is out on the opener. A batch handed over holds its receive buffer until opened.
void WireGuardRunner::open_inbound(const std::shared_ptr<const void>& buffer, Instant now) {
  if (unopened_.empty()) return;
  const size_t bytes =
      bytes_of(unopened_, [](const wg::Inbound& in) { return in.message().size(); });
  if (bytes >= kHelperBatchBytes || opening_ > 0) {
    for (wg::Inbound& in : unopened_) in.received_in = buffer;
    if (++opening_ >= kMostBatchesOpening) transport_.pause_receiving();
    opener_.post(unopened_);
    return;
  }
  for (wg::Inbound& in : unopened_) {
    in.open(0);
    device_->put_opened(std::move(in), now);
  }
  unopened_.clear();
}

void WireGuardRunner::on_opened(std::vector<wg::Inbound>& batch) {
  if (--opening_ < kMostBatchesOpening) transport_.resume_receiving();
  const Instant now = Clock::now();
  for (wg::Inbound& in : batch) device_->put_opened(std::move(in), now);
  pump(now);
}

// The stack may report packets while the device is handing it others (an echo reply to a
// request, say), so the packets are taken on a turn of their own, never from inside pump().
void WireGuardRunner::on_stack_outbound() {
  if (drain_posted_) return;
  drain_posted_ = true;
  asio::post(io_, device_open_.guard([this] { drain_stack(); }));
}

void WireGuardRunner::drain_stack() {
  drain_posted_ = false;
  const Instant now = Clock::now();
  int taken = 0;
  for (; taken < kStackBudget; ++taken) {
    std::optional<Packet> p = packets_.take_outbound();
    if (!p) break;
    device_->put_outbound(std::move(*p), now);
  }
  if (taken == kStackBudget) on_stack_outbound();  // more may wait; come back next turn
  pump(now);
}

// Whichever way a batch goes, it overtakes none: the wire workers are used only while the
// transport has nothing queued of its own, and this thread sends only while they have
// nothing.
void WireGuardRunner::send_outgoing() {
  while (std::optional<wg::Outbound> o = device_->take_outbound_unsealed()) {
    outgoing_.push_back(std::move(*o));
  }
  if (outgoing_.empty()) return;
  const size_t bytes =
      bytes_of(outgoing_, [](const wg::Outbound& o) { return o.datagram.bytes.size(); });
  if (transport_.backlogged() || (bytes < kHelperBatchBytes && wire_.idle())) {
    for (wg::Outbound& o : outgoing_) {
      o.seal(0);
      out_.push_back(std::move(o.datagram));
    }
    outgoing_.clear();
    transport_.send(out_);
  } else {
    wire_out_ += outgoing_.size();
    wire_.post(outgoing_);
    if (!stack_held_ && wire_out_ >= hold_stack_at_) {
      stack_held_ = true;
      packets_.hold_outbound(true);
    }
  }
}

// Each fall past the release mark has this thread look whether to let the stack go on;
// the count may have risen again by then, and the next fall looks again.
void WireGuardRunner::sent_by_wire(size_t count) {
  const size_t before = wire_out_.fetch_sub(count);
  if (before > release_stack_at_ && before - count <= release_stack_at_) {
    asio::post(io_, device_open_.guard([this] { release_stack(); }));
  }
}

void WireGuardRunner::release_stack() {
  if (!stack_held_ || wire_out_ > release_stack_at_) return;
  stack_held_ = false;
  packets_.hold_outbound(false);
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
