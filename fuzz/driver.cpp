// Runs a fuzz target without libFuzzer: `target FILE...` replays inputs, and
// `target -runs=N -seeds=DIR [-seed=S]` feeds N seeded random mutations of the files in
// DIR (or of random bytes when DIR is empty), so a crash found once is found again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

Input read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), {});
}

Input mutate(Input in, std::mt19937_64& rng) {
  const int edits = 1 + int(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    size_t at = in.empty() ? 0 : rng() % in.size();
    switch (rng() % 5) {
      case 0:
        if (!in.empty()) in[at] = uint8_t(rng());
        break;
      case 1:
        if (!in.empty()) in[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 2:
        in.insert(in.begin() + long(at), uint8_t(rng()));
        break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + long(at));
        break;
      case 4:
        if (!in.empty()) in.resize(rng() % (in.size() + 1));
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = -1;
  uint64_t seed = 1;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::stol(arg.substr(6));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::stoull(arg.substr(6));
    } else if (arg.rfind("-seeds=", 0) == 0) {
      std::filesystem::path dir = arg.substr(7);
      if (std::filesystem::is_directory(dir))
        for (auto& f : std::filesystem::directory_iterator(dir))
          seeds.push_back(read_file(f.path()));
    } else {
      Input in = read_file(arg);
      LLVMFuzzerTestOneInput(in.data(), in.size());
    }
  }
  if (runs < 0) return 0;
  if (seeds.empty()) seeds.push_back({});
  std::mt19937_64 rng(seed);
  for (const Input& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (long r = 0; r < runs; ++r) {
    Input in = mutate(seeds[rng() % seeds.size()], rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%ld inputs ran\n", runs + long(seeds.size()));
  return 0;
}
