#include "lib/wireguard/device_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace burrow::wg {

std::string format_device_line(std::string_view tag, std::string_view prefix, const std::tm& t,
                               std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(tag.size() + 2 + prefix.size() + size_t(n) + message.size() + 1);
  line.append(tag).append(": ").append(prefix).append(stamp, size_t(n)).append(message);
  line += '\n';
  return line;
}

StdoutDeviceLog::StdoutDeviceLog(int level, std::string_view prefix)
    : level_(level), prefix_(prefix) {}

void StdoutDeviceLog::verbose(std::string_view message) {
  if (level_ >= 2) write_line("DEBUG", message);
}

void StdoutDeviceLog::error(std::string_view message) {
  if (level_ >= 1) write_line("ERROR", message);
}

// The whole line goes out in one write, so lines from many threads never interleave and
// no lock is needed. Only a signal or a full disk can split it; then the rest follows.
void StdoutDeviceLog::write_line(std::string_view tag, std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = format_device_line(tag, prefix_, local, message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write diagnostics to; the device carries on
    p += n;
    left -= size_t(n);
  }
}

}  // namespace burrow::wg
