#include "src/probe/echo_exchange.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "src/probe/echo_message.hpp"

namespace burrow {
namespace {

// Answers the probe's one request with a reply made from it by `answer`.
class ScriptedConn final : public EchoConn {
 public:
  using Answer = std::function<Result<std::vector<uint8_t>>(std::vector<uint8_t> request)>;
  explicit ScriptedConn(Answer answer) : answer_(std::move(answer)) {}

  void set_read_deadline(std::chrono::system_clock::time_point d) override { deadline_ = d; }
  Result<size_t> write(Bytes message) override {
    ++writes_;
    written_.assign(message.begin(), message.end());
    return message.size();
  }
  Result<size_t> read(MutableBytes buffer) override {
    ++reads_;
    auto reply = answer_(written_);
    if (!reply) return std::unexpected(reply.error());
    size_t n = std::min(buffer.size(), reply->size());
    std::memcpy(buffer.data(), reply->data(), n);
    return n;
  }

  std::chrono::system_clock::time_point deadline_;
  std::vector<uint8_t> written_;
  int writes_ = 0, reads_ = 0;

 private:
  Answer answer_;
};

// The reply a well-behaved peer sends: type 0, another identifier, same sequence and data.
std::vector<uint8_t> echo_reply(std::vector<uint8_t> request) {
  request[0] = 0;
  request[4] = 0xbe;
  request[5] = 0xef;
  return request;
}

TEST(EchoExchange, AcceptsTheMatchingReply) {
  for (uint16_t seq : {uint16_t(0), uint16_t(4660), uint16_t(65535)}) {
    ScriptedConn conn(echo_reply);
    auto before = std::chrono::system_clock::now();
    auto latency = echo_exchange(conn, seq);
    ASSERT_TRUE(latency) << latency.error().text;
    EXPECT_GE(latency->count(), 0);
    EXPECT_EQ(conn.writes_, 1);
    EXPECT_EQ(conn.reads_, 1);
    EXPECT_EQ(conn.written_.size(), 21u);
    EXPECT_EQ(load_be16(&conn.written_[6]), seq);
    auto wait = conn.deadline_ - before;
    EXPECT_GE(wait, std::chrono::seconds(10));
    EXPECT_LT(wait, std::chrono::seconds(11));
  }
}

TEST(EchoExchange, ChecksInOrderAndReportsTheRecord) {
  struct Case {
    std::string_view name;
    ScriptedConn::Answer answer;
    std::string_view error_prefix;
  };
  const Case cases[] = {
      {"timeout", [](auto) -> Result<std::vector<uint8_t>> { return fail("i/o timeout"); },
       "i/o timeout"},
      {"short",
       [](auto) {
         return std::vector<uint8_t>{0, 0, 0};
       },
       "message too short"},
      {"short echo body", [](auto) { return std::vector<uint8_t>{0, 0, 0, 0, 1, 2}; },
       "message too short"},
      {"unreachable", [](auto) { return std::vector<uint8_t>{3, 1, 0, 9, 0, 0, 0, 0}; },
       "invalid reply type: &{destination unreachable 1 9 0x"},
      {"other sequence",
       [](auto req) {
         auto r = echo_reply(req);
         r[7] ^= 1;
         return r;
       },
       "invalid ping reply: &{48879 "},
      {"other data",
       [](auto req) {
         auto r = echo_reply(req);
         r[20] = 'x';
         return r;
       },
       "invalid ping reply: &{48879 "},
      {"empty data", [](auto req) { return std::vector<uint8_t>(req.begin(), req.begin() + 8); },
       "invalid ping reply: &{0 "},
  };
  for (const auto& c : cases) {
    ScriptedConn conn(c.answer);
    auto got = echo_exchange(conn, 0x0102);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text.starts_with(c.error_prefix)) << c.name << ": " << got.error().text;
    EXPECT_EQ(conn.reads_, 1) << c.name;
  }
}

TEST(EchoExchange, ALongerReplyIsCutToTheRequestSize) {
  ScriptedConn conn([](auto req) {
    auto r = echo_reply(req);
    r.insert(r.end(), {'m', 'o', 'r', 'e'});
    return r;
  });
  EXPECT_TRUE(echo_exchange(conn, 7));
}

TEST(EchoExchange, EchoRequestBackIsAcceptedAsAnEchoBody) {
  // Type 8 parses as an echo body too; only data and sequence decide.
  ScriptedConn conn([](auto req) { return req; });
  EXPECT_TRUE(echo_exchange(conn, 9));
}

}  // namespace
}  // namespace burrow
