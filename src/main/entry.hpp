#pragma once

#include <string>
#include <vector>

namespace burrow {

// The whole life of the process: start-up in its fixed order, then forwarding until
// SIGINT or SIGTERM, from the command line `arguments` (argv[0] first), which it wipes
// once read. Returns the exit status of a normal end.
int run(std::vector<std::string>& arguments);

}  // namespace burrow
