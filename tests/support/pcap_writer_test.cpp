#include "tests/support/pcap_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace burrow::testing {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PcapWriter, WritesRawIpRecordsWithTheirTimes) {
  std::string path = ::testing::TempDir() + "pcap_writer_" + std::to_string(::getpid()) + ".pcap";
  const uint8_t first[] = {0x45, 0, 0, 20, 1, 2, 3};
  const uint8_t second[] = {0x60, 9};
  {
    auto pcap = PcapWriter::open(path);
    ASSERT_TRUE(pcap) << pcap.error().text;
    ASSERT_TRUE(pcap->write(first, Instant(3s + 250us)));
    ASSERT_TRUE(pcap->write(second, Instant(4s)));
  }
  auto f = read_all(path);
  ::unlink(path.c_str());
  ASSERT_EQ(f.size(), 24u + 16u + sizeof first + 16u + sizeof second);
  const uint8_t* h = f.data();
  EXPECT_EQ(load_le32(h), 0xa1b2c3d4u);      // microsecond timestamps, little-endian
  EXPECT_EQ(load_le32(h + 4), 0x00040002u);  // version 2.4
  EXPECT_EQ(load_le32(h + 20), 101u);        // LINKTYPE_RAW
  const uint8_t* r = h + 24;
  EXPECT_EQ(load_le32(r), 3u);
  EXPECT_EQ(load_le32(r + 4), 250u);
  EXPECT_EQ(load_le32(r + 8), sizeof first);
  EXPECT_EQ(load_le32(r + 12), sizeof first);
  EXPECT_TRUE(std::equal(first, first + sizeof first, r + 16));
  r += 16 + sizeof first;
  EXPECT_EQ(load_le32(r), 4u);
  EXPECT_EQ(load_le32(r + 8), sizeof second);
  EXPECT_EQ(r[16], 0x60);
}

TEST(PcapWriter, ReportsAPathItCannotCreate) {
  auto pcap = PcapWriter::open("/nonexistent-dir/x.pcap");
  ASSERT_FALSE(pcap);
  EXPECT_NE(pcap.error().text.find("/nonexistent-dir/x.pcap"), std::string::npos);
}

}  // namespace
}  // namespace burrow::testing
