#include "lib/netstack/wire/drop.hpp"

#include <numeric>

namespace burrow::net {

const char* drop_name(Drop reason) {
  static constexpr const char* kNames[kDropReasons] = {
#define BURROW_NET_DROP_NAME(name) #name,
      BURROW_NET_DROP_REASONS(BURROW_NET_DROP_NAME)
#undef BURROW_NET_DROP_NAME
  };
  return size_t(reason) < kDropReasons ? kNames[size_t(reason)] : "unknown";
}

uint64_t DropStats::total() const {
  return std::accumulate(counts.begin(), counts.end(), uint64_t(0));
}

}  // namespace burrow::net
