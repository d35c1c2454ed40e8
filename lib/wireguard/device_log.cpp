#include "lib/wireguard/device_log.hpp"

#include <unistd.h>

#include "lib/base/log.hpp"

namespace burrow::wg {

std::string format_device_line(std::string_view tag, std::string_view prefix, const std::tm& t,
                               std::string_view message) {
  std::string line(tag);
  line.append(": ").append(prefix).append(format_timestamp(t)).append(message);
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

// The whole line goes out in one write, so lines from many threads never interleave.
void StdoutDeviceLog::write_line(std::string_view tag, std::string_view message) const {
  write_all(STDOUT_FILENO, format_device_line(tag, prefix_, local_time_now(), message));
}

}  // namespace burrow::wg
