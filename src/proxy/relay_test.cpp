#include "src/proxy/relay.hpp"

#include <gtest/gtest.h>

#include <future>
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
        [a = HostStream(std::move(relay_front)),
         b = HostStream(std::move(relay_back))]() mutable -> asio::awaitable<void> {
          RelayState state;
          co_await relay(a, b, state);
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

// A relay paused in the middle of a transfer both ways stops with every byte accounted
// for, and goes on from there on another event loop, as a connection that moves to
// another thread does: nothing is lost, doubled or reordered. Each direction is paused
// while it waits to write what it has read, as the other side does not read yet.
TEST(Relay, PausedMidTransferGoesOnElsewhereWithEveryByte) {
  asio::io_context first_io, second_io, blocking_io;
  tcp::acceptor front(blocking_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor back(blocking_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(blocking_io), target(blocking_io);
  client.connect(front.local_endpoint());
  tcp::socket relay_front(first_io), relay_back(first_io);
  front.accept(relay_front);
  relay_back.connect(back.local_endpoint());
  back.accept(target);
  const auto request = random_bytes(24 << 20, 6);
  const auto response = random_bytes(16 << 20, 7);

  // The relay runs on first_io until a pause stops it, then moves to second_io.
  HostStream a(std::move(relay_front)), b(std::move(relay_back));
  RelayState state;
  std::promise<void> paused_done;
  asio::co_spawn(
      first_io,
      [&]() -> asio::awaitable<void> {
        co_await relay(a, b, state);
        paused_done.set_value();
      },
      asio::detached);
  std::thread first([&] { first_io.run(); });

  std::thread client_side([&] {
    asio::write(client, asio::buffer(request));
    client.shutdown(tcp::socket::shutdown_send);
  });
  std::thread target_side([&] {
    asio::write(target, asio::buffer(response));
    target.shutdown(tcp::socket::shutdown_send);
  });
  // Let some of each direction through first.
  std::vector<uint8_t> head(1 << 20);
  asio::read(target, asio::buffer(head));
  asio::post(first_io, [&] {
    a.pause();
    b.pause();
  });
  paused_done.get_future().wait();
  first.join();  // nothing is left on first_io
  EXPECT_TRUE(state.paused());

  HostStream a2 = std::move(a).moved_to(second_io.get_executor());
  HostStream b2 = std::move(b).moved_to(second_io.get_executor());
  asio::co_spawn(
      second_io,
      [&]() -> asio::awaitable<void> {
        co_await relay(a2, b2, state);
        b2.close();
        a2.close();
      },
      asio::detached);
  std::thread second([&] { second_io.run(); });

  std::vector<uint8_t> got = head;
  const auto rest = read_to_end(target);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == request) << got.size() << " of " << request.size() << " bytes";
  EXPECT_TRUE(read_to_end(client) == response);
  client_side.join();
  target_side.join();
  second.join();
  EXPECT_FALSE(state.paused());
}

// A connection that moves little keeps a small buffer; one that fills its reads gets the
// full chunk, and no more.
TEST(RelayBuffer, GrowsOnlyWhenAReadFillsIt) {
  struct Case {
    std::vector<bool> fills;  // per read: whether it filled the room offered
    size_t room_after;
  };
  const Case cases[] = {
      {{}, kRelayFirstChunk},
      {{false, false, false}, kRelayFirstChunk},    // partial reads, many of them
      {{true}, 2 * kRelayFirstChunk},               // one full read doubles it
      {{true, false, true}, 4 * kRelayFirstChunk},  // a partial read between keeps it
      {std::vector<bool>(8, true), kRelayChunk},    // never past a chunk
  };
  for (const Case& c : cases) {
    RelayBuffer buffer;
    for (bool fills : c.fills) {
      const size_t room = buffer.room().size();
      buffer.used(fills ? room : room / 2);
    }
    EXPECT_EQ(buffer.room().size(), c.room_after) << c.fills.size() << " reads";
  }
}

// Closes with a reset, as a peer that gives up on a connection does.
void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// What a read on `s` ends with, once it ends; a bound of 20 s keeps a relay that never
// passes the failure on from hanging the test (it then fails with "would block").
std::error_code read_until_failure(tcp::socket& s) {
  timeval bound{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  uint8_t buf[4096];
  std::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
  return ec;
}

// A reset on either side resets the other side's connection, even while that side only
// waits to read; before, the other direction held its connection open until its own
// peer happened to send or close.
TEST(Relay, AResetOnEitherSideResetsTheOther) {
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "target resets");
    RelayFixture f;
    const auto hello = random_bytes(1000, 5);
    asio::write(f.client, asio::buffer(hello));
    std::vector<uint8_t> got(hello.size());
    asio::read(f.target, asio::buffer(got));
    EXPECT_EQ(got, hello);
    tcp::socket& quitter = client_resets ? f.client : f.target;
    tcp::socket& waiter = client_resets ? f.target : f.client;
    reset(quitter);
    EXPECT_EQ(read_until_failure(waiter), asio::error::connection_reset);
    waiter.close();
  }
}

}  // namespace
}  // namespace burrow
