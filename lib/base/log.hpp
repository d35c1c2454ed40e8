#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace burrow {

// The process logger: every message becomes one line on standard error, "YYYY/MM/DD
// HH:MM:SS message" in local time, with a line feed added unless the message ends in one.
// Each line is written with one write call, so lines from many threads never interleave.
// Where standard error is the journal's stream, the line starts with its syslog priority:
// info for log_line, warning for log_warning (burrow works, with less than it planned),
// error for log_error.
void log_line(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// Logs the message, then writes a crash report and ends the process with status 2 at once,
// without any clean-up.
[[noreturn]] void log_fatal(std::string_view message);

// Writes the crash report alone (its first line carries the message, a trace of the
// calling thread follows) and ends the process with status 2.
[[noreturn]] void crash(std::string_view message);

// "YYYY/MM/DD HH:MM:SS " for the local time `t`: how every log line of the program starts.
std::string format_timestamp(const std::tm& t);
// The current local time.
std::tm local_time_now();

// The line log_line writes for `message` at the local time `t`.
std::string format_log_line(const std::tm& t, std::string_view message);

// Writes all of `text` to a file descriptor, holding the process-wide output lock so
// that each call lands in one piece.
void write_all(int fd, std::string_view text);

}  // namespace burrow
