#pragma once

#include <string>
#include <string_view>

namespace burrow {

// The syslog priorities of the program's lines.
enum class Priority { error = 3, warning = 4, info = 6, debug = 7 };

// Whether `fd` is the stream that `journal_stream` names: the service manager's
// JOURNAL_STREAM, "DEVICE:INODE" in decimal, set when standard output or error goes to
// the journal. A descriptor that was redirected since (to a terminal, a file) is not.
bool is_journal_stream(int fd, std::string_view journal_stream);

// Every line of `text` with "<N>" before it, N the priority: the journal files such a
// line at that priority and drops the prefix.
std::string with_priority(Priority priority, std::string_view text);

// `text` as it goes to standard output (fd 1) or error (fd 2): with its priority on each
// line where that descriptor is the journal stream, unchanged anywhere else. Whether it
// is, is read once per descriptor, from the environment at the first call.
std::string for_stream(int fd, Priority priority, std::string_view text);

}  // namespace burrow
