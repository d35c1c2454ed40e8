#include "lib/base/journal_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace burrow {
namespace {

TEST(JournalStream, NamesOnlyTheStreamWithThatDeviceAndInode) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(is_journal_stream(fd, dev + ":" + ino));
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        std::string(""), dev, ":" + ino, dev + ":", dev + ":" + ino + ":1", dev + ":" + ino + "x",
        " " + dev + ":" + ino, dev + ":-" + ino}) {
    EXPECT_FALSE(is_journal_stream(fd, other)) << other;
  }
  EXPECT_FALSE(is_journal_stream(-1, dev + ":" + ino));
  std::fclose(file);
}

TEST(JournalStream, EveryLineGetsThePriority) {
  struct Case {
    Priority priority;
    std::string text, want;
  } cases[] = {
      {Priority::error, "2026/03/07 04:05:09 Failed\n", "<3>2026/03/07 04:05:09 Failed\n"},
      {Priority::warning, "w\n", "<4>w\n"},
      {Priority::info, "one\ntwo\n", "<6>one\n<6>two\n"},
      {Priority::debug, "no line feed", "<7>no line feed"},
      {Priority::error, "head\n\ntrace\n", "<3>head\n<3>\n<3>trace\n"},
      {Priority::error, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(with_priority(c.priority, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace burrow
