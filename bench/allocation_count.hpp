#pragma once

#include <cstdint>

// How many times operator new has run in this process. Linking allocation_count.cpp
// replaces the global operator new with one that counts.
uint64_t allocation_count();
