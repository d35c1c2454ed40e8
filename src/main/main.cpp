#include <string>
#include <vector>

#include "src/main/entry.hpp"
#include "src/main/settings.hpp"

namespace {

// The command line, copied before argv's private key is overwritten. A pointer set by
// the function below, not an object: an object's constructor would run after it.
std::vector<std::string>* arguments = nullptr;

// Other users of the host can read the key in /proc/PID/cmdline until it is overwritten,
// so this runs first of all the program's code: the C library calls a program's
// .preinit_array once the dynamic loader has mapped and relocated it, before any shared
// library's initialiser and before the program's own. What it uses is plain memory and
// constant tables. burrow(1) says what window remains before it, and how to close it.
void take_command_line(int argc, char** argv, char**) {
  arguments = new std::vector<std::string>(argv, argv + argc);
  burrow::hide_private_key(argc, argv);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const take_command_line_first)(
    int, char**, char**) = take_command_line;

}  // namespace

int main() {
  return burrow::run(*arguments);
}
