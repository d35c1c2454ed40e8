#include "lib/wireguard/device_log.hpp"

#include <unistd.h>

#include "lib/base/journal_stream.hpp"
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
  if (level_ >= 2) write_line(Priority::debug, "DEBUG", message);
}

void StdoutDeviceLog::error(std::string_view message) {
  if (level_ >= 1) write_line(Priority::error, "ERROR", message);
}

// The whole line goes out in one write, so lines from many threads never interleave.
// To the journal it carries its priority in front.
void StdoutDeviceLog::write_line(Priority priority, std::string_view tag,
                                 std::string_view message) const {
  write_all(STDOUT_FILENO, for_stream(STDOUT_FILENO, priority,
                                      format_device_line(tag, prefix_, local_time_now(), message)));
}

}  // namespace burrow::wg
