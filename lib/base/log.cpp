#include "lib/base/log.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lib/base/journal_stream.hpp"

namespace burrow {
namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::tm local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::string format_timestamp(const std::tm& t) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

std::string format_log_line(const std::tm& t, std::string_view message) {
  std::string line = format_timestamp(t);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void write_all(int fd, std::string_view text) {
  std::lock_guard guard(output_lock());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere else to report a broken stderr.
    text.remove_prefix(size_t(n));
  }
}

void log_line(std::string_view message) {
  write_all(STDERR_FILENO,
            for_stream(STDERR_FILENO, Priority::info, format_log_line(local_time_now(), message)));
}

void log_warning(std::string_view message) {
  write_all(STDERR_FILENO, for_stream(STDERR_FILENO, Priority::warning,
                                      format_log_line(local_time_now(), message)));
}

void log_error(std::string_view message) {
  write_all(STDERR_FILENO,
            for_stream(STDERR_FILENO, Priority::error, format_log_line(local_time_now(), message)));
}

void log_fatal(std::string_view message) {
  log_error(message);
  crash(message);
}

void crash(std::string_view message) {
  std::string head = "fatal error: ";
  head += message;
  if (head.back() != '\n') head += '\n';
  head += "\nstack trace of the stopping thread:\n";
  void* frames[64];
  const int n = backtrace(frames, 64);
  const std::string report = for_stream(STDERR_FILENO, Priority::error, head);
  if (report == head) {  // not the journal: the trace straight from the frames
    write_all(STDERR_FILENO, head);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    _exit(2);
  }
  // To the journal every line of the report carries the priority, so that the whole of
  // it shows among the errors.
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) trace.append(names[i]).append("\n");
  }
  write_all(STDERR_FILENO, report + with_priority(Priority::error, trace));
  _exit(2);
}

}  // namespace burrow
