#include "tests/support/pcap_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace burrow::testing {
namespace {

constexpr uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr uint32_t kLinktypeRaw = 101;
constexpr uint32_t kSnapLength = 65535;

}  // namespace

Result<PcapWriter> PcapWriter::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("cannot create " + path + ": " + std::strerror(errno));
  PcapWriter writer(f);
  // The file header, little-endian: magic, version 2.4, zone and accuracy 0, snap length,
  // link type.
  uint8_t header[24] = {};
  store_le32(header, kMagicMicroseconds);
  header[4] = 2;
  header[6] = 4;
  store_le32(header + 16, kSnapLength);
  store_le32(header + 20, kLinktypeRaw);
  if (std::fwrite(header, sizeof header, 1, f) != 1) return fail("cannot write " + path);
  return writer;
}

Status PcapWriter::write(Bytes packet, Instant when) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  uint32_t kept = uint32_t(std::min<size_t>(packet.size(), kSnapLength));
  uint8_t record[16];
  store_le32(record, uint32_t(us / 1'000'000));
  store_le32(record + 4, uint32_t(us % 1'000'000));
  store_le32(record + 8, kept);
  store_le32(record + 12, uint32_t(packet.size()));
  if (std::fwrite(record, sizeof record, 1, file_.get()) != 1 ||
      (kept && std::fwrite(packet.data(), kept, 1, file_.get()) != 1))
    return fail("cannot write a pcap record");
  return {};
}

Status PcapWriter::flush() {
  if (std::fflush(file_.get()) != 0)
    return fail(std::string("pcap flush: ") + std::strerror(errno));
  return {};
}

}  // namespace burrow::testing
