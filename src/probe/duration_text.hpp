#pragma once

#include <chrono>
#include <string>

namespace burrow {

// A duration as the probe prints it: "0s", "850ns", "12.5µs", "23.456789ms", "1.5s",
// "2m3.5s", "1h0m0s". Decimals are the exact digits of the nanosecond count, cut (never
// rounded), with trailing zeros dropped.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace burrow
