#include "lib/base/packet_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "lib/base/packet.hpp"

namespace burrow {
namespace {

const uint8_t* start_of(const Packet& p) {
  return p.data() - p.headroom();
}

// Packets made on one thread and let go of on another come back to the first as new
// packets: the buffers cross in batches instead of going through the heap one by one.
TEST(PacketPool, BuffersLetGoOfElsewhereComeBack) {
  if (!packet_pool::kPooling)
    GTEST_SKIP() << "AddressSanitizer builds take every buffer from the heap";
  std::vector<Packet> made;
  std::set<const uint8_t*> buffers;
  std::thread maker([&] {
    for (int i = 0; i < 400; ++i) {
      made.push_back(Packet::copy_of(std::vector<uint8_t>(1400, uint8_t(i))));
      buffers.insert(start_of(made.back()));
    }
  });
  maker.join();
  std::thread([&] { made.clear(); }).join();  // let go of on a thread that then ends
  size_t again = 0;
  std::thread([&] {
    for (int i = 0; i < 400; ++i) {
      Packet p(1400);
      again += buffers.count(start_of(p));
      made.push_back(std::move(p));
    }
    made.clear();
  }).join();
  EXPECT_GT(again, 0u);
}

TEST(PacketPool, PacketsOfEverySizeKeepTheirRoomAndMove) {
  for (size_t size :
       {size_t(0), size_t(1), size_t(1420), packet_pool::kBufferSize, size_t(65535)}) {
    Packet p(size);
    EXPECT_EQ(p.headroom(), Packet::kHeadroom) << size;
    EXPECT_GE(p.tailroom(), size + Packet::kTailroom) << size;
    std::vector<uint8_t> bytes(size, 0x5a);
    p.append(bytes);
    Packet moved = std::move(p);
    EXPECT_TRUE(p.empty());
    ASSERT_EQ(moved.size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.data())) << size;
    Packet other(10);
    other = std::move(moved);
    EXPECT_EQ(other.size(), size);
  }
}

}  // namespace
}  // namespace burrow
