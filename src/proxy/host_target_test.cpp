#include "src/proxy/host_target.hpp"

#include "src/proxy/host_socket.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace burrow {
namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      asio::detached);
  io.run();
  io.restart();
  return std::move(*result);
}

TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    std::string_view text, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:53", "::1", "53", ""},
      {"localhost:http", "localhost", "http", ""},
      {":8080", "", "8080", ""},
      {" a:1", " a", "1", ""},
      {"", "", "", "address : no port"},
      {"host", "", "", "address host: no port"},
      {"::1:53", "", "", "address ::1:53: an IPv6 host needs brackets"},
      {"[::1:53", "", "", "address [::1:53: missing ]"},
      {"a]:1", "", "", "address a]:1: misplaced bracket"},
  };
  for (const auto& c : cases) {
    auto got = split_host_port(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(ResolveUdp, PrefersTheFamilyTheTextAsksFor) {
  asio::io_context io;
  auto v4 = run(io, resolve_udp("127.0.0.1:53"));
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 53);
  auto v6 = run(io, resolve_udp("[::1]:5353"));
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_TRUE(v6->address().is_v6());
  auto named = run(io, resolve_udp("localhost:domain"));
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_TRUE(named->address().is_v4());
  EXPECT_EQ(named->port(), 53);
}

// An address in numbers is its own answer, ready at once: the resolver's thread, which
// takes lookups one at a time, would make every datagram wait its turn.
TEST(ResolveUdp, TakesNumbersWithoutALookup) {
  for (std::string_view numeric : {"127.0.0.1:53", "[::1]:5353", "10.1.2.3:7"}) {
    asio::io_context io;
    std::optional<Result<asio::ip::udp::endpoint>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.emplace(co_await resolve_udp(numeric)); },
        asio::detached);
    io.poll();  // runs what is ready, and waits for nothing
    ASSERT_TRUE(got.has_value()) << numeric << " waited for a lookup";
    ASSERT_TRUE(*got) << got->error().text;
    EXPECT_EQ(asio::ip::udp::endpoint(**got).port(),
              std::stoi(std::string(numeric.substr(numeric.rfind(':') + 1))));
  }
}

TEST(ResolveUdp, RefusesPortsThatDoNotFit) {
  asio::io_context io;
  for (std::string_view bad :
       {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:0000070000", "127.0.0.1:"}) {
    auto got = run(io, resolve_udp(bad));
    EXPECT_FALSE(got) << bad << " gave port " << (got ? got->port() : 0);
  }
  EXPECT_TRUE(run(io, resolve_udp("127.0.0.1:65535")));
}

TEST(DialTcp, ConnectsWithKeepAliveOrReportsTheRefusal) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(acceptor.local_endpoint().port());
  auto socket = run(io, dial_tcp("127.0.0.1:" + port));
  ASSERT_TRUE(socket) << socket.error().text;
  asio::ip::tcp::no_delay nodelay;
  socket->get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
  asio::socket_base::keep_alive keepalive;
  socket->get_option(keepalive);
  EXPECT_TRUE(keepalive.value());

  acceptor.close();
  auto refused = run(io, dial_tcp("127.0.0.1:" + port));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(run(io, dial_tcp("127.0.0.1:99999")));
}

// With no descriptor left, the error names that cause rather than a cancellation.
TEST(DialTcp, ReportsTheCauseWhenNoDescriptorIsLeft) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(acceptor.local_endpoint().port());
  // A first dial while descriptors are plentiful, as in the program: the resolver's and
  // the socket thread's own start-up then lies behind.
  start_host_socket_threads();
  ASSERT_TRUE(run(io, dial_tcp("127.0.0.1:" + port)));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit, so no new one can be had.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto got = run(io, dial_tcp("127.0.0.1:" + port));
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "dial tcp 127.0.0.1:" + port + ": Too many open files");
}

}  // namespace
}  // namespace burrow
