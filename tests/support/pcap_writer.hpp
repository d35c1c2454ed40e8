#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace burrow::testing {

// Writes IP packets to a pcap file (LINKTYPE_RAW: each record starts with the IPv4 or IPv6
// header), to look at a failing test's traffic with tcpdump -r or Wireshark. Records are
// stamped with the Instant given, so a fake clock's times show as they were.
class PcapWriter {
 public:
  static Result<PcapWriter> open(const std::string& path);

  Status write(Bytes packet, Instant when);
  // Flushes what was written so far to the file (the destructor does too).
  Status flush();

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit PcapWriter(std::FILE* file) : file_(file) {}

  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace burrow::testing
