#pragma once

namespace burrow {

// The whole life of the process: start-up in its fixed order, then forwarding until
// SIGINT or SIGTERM. Returns the exit status of a normal end.
int run(int argc, char** argv);

}  // namespace burrow
