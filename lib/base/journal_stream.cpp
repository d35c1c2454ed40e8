#include "lib/base/journal_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace burrow {
namespace {

bool parse_decimal(std::string_view text, unsigned long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool is_journal_stream_now(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  return value != nullptr && is_journal_stream(fd, value);
}

}  // namespace

bool is_journal_stream(int fd, std::string_view journal_stream) {
  const size_t colon = journal_stream.find(':');
  unsigned long long device = 0, inode = 0;
  if (colon == std::string_view::npos ||
      !parse_decimal(journal_stream.substr(0, colon), device) ||
      !parse_decimal(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string with_priority(Priority priority, std::string_view text) {
  const std::string prefix = "<" + std::to_string(int(priority)) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size());
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix).append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string for_stream(int fd, Priority priority, std::string_view text) {
  static const bool output = is_journal_stream_now(STDOUT_FILENO);
  static const bool error = is_journal_stream_now(STDERR_FILENO);
  const bool journal = fd == STDOUT_FILENO ? output : fd == STDERR_FILENO && error;
  return journal ? with_priority(priority, text) : std::string(text);
}

}  // namespace burrow
