#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "lib/base/journal_stream.hpp"

namespace burrow::wg {

// Where the WireGuard device writes its own diagnostics. Messages carry no key material.
class DeviceLog {
 public:
  virtual ~DeviceLog() = default;
  virtual void verbose(std::string_view message) = 0;
  virtual void error(std::string_view message) = 0;
};

// One line of the device logger: `tag` ("DEBUG" or "ERROR"), ": ", the prefix, the local
// time as "YYYY/MM/DD HH:MM:SS", a blank, the message and a line feed.
std::string format_device_line(std::string_view tag, std::string_view prefix,
                               const std::tm& local_time, std::string_view message);

// The device logger of the program: one line per message on standard output, written
// with one write call, "DEBUG: " or "ERROR: ", the prefix, "YYYY/MM/DD HH:MM:SS ", the
// message and a line feed. Level 0 writes nothing, 1 errors only, 2 errors and verbose.
class StdoutDeviceLog final : public DeviceLog {
 public:
  StdoutDeviceLog(int level, std::string_view prefix);
  void verbose(std::string_view message) override;
  void error(std::string_view message) override;

 private:
  void write_line(Priority priority, std::string_view tag, std::string_view message) const;

  int level_;
  std::string prefix_;
};

}  // namespace burrow::wg
