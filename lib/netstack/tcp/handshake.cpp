#include "lib/netstack/tcp/handshake.hpp"

#include <algorithm>

#include "lib/netstack/ip/transport.hpp"

namespace burrow::net {

uint16_t default_mss(const IpAddress& local) {
  return local.is4() ? 536 : 1220;
}

uint16_t mss_for_mtu(size_t mtu, const IpAddress& local) {
  const size_t headers = ip_header_size(local) + kTcpHeaderSize;
  return uint16_t(std::min<size_t>(mtu > headers ? mtu - headers : 0, 65535));
}

uint8_t receive_window_shift(const TcpConfig& config) {
  // The smallest shift that lets the whole buffer be advertised.
  uint8_t shift = 0;
  while (shift < kMaxWindowShift && (size_t(65535) << shift) < config.receive_buffer_max) ++shift;
  return shift;
}

uint16_t syn_ack_window(const TcpConfig& config) {
  return uint16_t(std::min<size_t>(config.receive_buffer_initial, 65535));
}

SynAck make_syn_ack(const FourTuple& tuple, Seq iss, Seq rcv_nxt, size_t mtu,
                    const TcpConfig& config, const SynAckOffer& offer) {
  SynAck s;
  s.fields = {tuple.local_port, tuple.remote_port, iss,
              rcv_nxt,          kTcpSyn | kTcpAck, syn_ack_window(config)};
  s.options.mss = mss_for_mtu(mtu, tuple.local_addr);
  if (offer.window_scale) s.options.window_scale = receive_window_shift(config);
  s.options.sack_permitted = offer.sack_permitted;
  s.options.timestamps = offer.timestamps;
  return s;
}

}  // namespace burrow::net
