#include "src/probe/echo_exchange.hpp"

#include <algorithm>

#include "src/probe/echo_message.hpp"

namespace burrow {

Result<std::chrono::nanoseconds> echo_exchange(EchoConn& conn, uint16_t sequence) {
  const EchoBody request{0, sequence, {kProbePayload.begin(), kProbePayload.end()}};
  std::vector<uint8_t> buffer = echo_request_bytes(request);

  conn.set_read_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  if (auto written = conn.write(buffer); !written) return std::unexpected(written.error());
  // The reply is read over the request's own bytes: at most as long as the request.
  auto got = conn.read(buffer);
  if (!got) return std::unexpected(got.error());

  auto message = parse_icmp_message(Bytes(buffer).first(std::min(*got, buffer.size())));
  if (!message) return std::unexpected(message.error());
  auto* reply = std::get_if<EchoBody>(&message->body);
  if (!reply) return fail("invalid reply type: " + record_text(*message));
  if (reply->data != request.data || reply->sequence != request.sequence) {
    return fail("invalid ping reply: " + record_text(*reply));
  }
  return std::chrono::steady_clock::now() - start;
}

}  // namespace burrow
