#include "src/proxy/relay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace burrow {
namespace {

using asio::ip::tcp;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

std::vector<uint8_t> read_to_end(tcp::socket& s) {
  std::vector<uint8_t> all;
  uint8_t buf[65536];
  std::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    all.insert(all.end(), buf, buf + n);
    if (ec) break;
  }
  return all;
}

// client <-> [front | relay | back] <-> target, the relay on its own io_context thread.
struct RelayFixture {
  asio::io_context relay_io;
  asio::io_context blocking_io;
  tcp::socket client{blocking_io};
  tcp::socket target{blocking_io};
  std::thread relay_thread;

  RelayFixture() {
    tcp::acceptor front(blocking_io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::acceptor back(blocking_io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(front.local_endpoint());
    tcp::socket relay_front(relay_io);
    front.accept(relay_front);
    tcp::socket relay_back(relay_io);
    relay_back.connect(back.local_endpoint());
    back.accept(target);
    asio::co_spawn(
        relay_io,
        [a = HostStream(std::move(relay_front)), b = HostStream(std::move(relay_back))]() mutable
        -> asio::awaitable<void> {
          co_await relay(a, b);
          b.close();
          a.close();
        },
        asio::detached);
    relay_thread = std::thread([this] { relay_io.run(); });
  }
  ~RelayFixture() { relay_thread.join(); }
};

TEST(Relay, CarriesBothDirectionsAndPassesTheEndOfEachStream) {
  RelayFixture f;
  const auto request = random_bytes(3 << 20, 1);
  const auto response = random_bytes(2 << 20, 2);
  // The client sends its whole request and half-closes; the target answers only after it
  // has seen the end of the request, then closes: both ends must be passed on.
  std::thread client([&] {
    asio::write(f.client, asio::buffer(request));
    f.client.shutdown(tcp::socket::shutdown_send);
  });
  EXPECT_EQ(read_to_end(f.target), request);
  asio::write(f.target, asio::buffer(response));
  f.target.shutdown(tcp::socket::shutdown_send);
  client.join();
  EXPECT_EQ(read_to_end(f.client), response);
  f.target.close();
  f.client.close();
}

TEST(Relay, TargetClosingFirstReachesTheClient) {
  RelayFixture f;
  const auto banner = random_bytes(100000, 3);
  asio::write(f.target, asio::buffer(banner));
  f.target.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(f.client), banner);
  // The other direction still works after the target's end was passed on.
  const auto late = random_bytes(1000, 4);
  asio::write(f.client, asio::buffer(late));
  f.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(f.target), late);
  f.target.close();
  f.client.close();
}

}  // namespace
}  // namespace burrow
