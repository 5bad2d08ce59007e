// Runs a libFuzzer target without libFuzzer: every seed file of a folder, then a bounded number of
// deterministic mutations of them (bit flips, byte changes, cuts, splices, random bytes). Used where
// the fuzz targets run as ordinary tests; a crash or sanitizer report fails the test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  Bytes out = seeds.empty() ? Bytes{} : seeds[rng() % seeds.size()];
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!out.empty()) out[rng() % out.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 3:
        if (!seeds.empty()) {
          const Bytes& other = seeds[rng() % seeds.size()];
          size_t at = out.empty() ? 0 : rng() % out.size();
          size_t from = other.empty() ? 0 : rng() % other.size();
          out.resize(at);
          out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      case 4: {
        size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      }
      default: {
        size_t n = rng() % 64;
        for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(rng()));
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> seeds;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
  for (const Bytes& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < runs; ++i) {
    Bytes input = mutate(seeds, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu seeds and %ld mutations ran\n", seeds.size(), runs);
  return 0;
}
