// Plain driver for fuzz targets when libFuzzer is not available (g++ builds).
// Feeds LLVMFuzzerTestOneInput with files named on the command line, then with
// a fixed number of inputs made from a seeded generator: fresh random bytes and
// mutations (flips, inserts, cuts, splices) of earlier inputs, so that a run is
// repeatable and ends by itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

void RunOne(const Bytes& input) {
  // A copy in its own allocation, so that reads past the end are caught by ASan.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

Bytes Mutate(const Bytes& base, const std::vector<Bytes>& pool, std::mt19937_64& rng) {
  Bytes out = base;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        out.insert(out.begin() + (out.empty() ? 0 : rng() % (out.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 2:
        if (!out.empty()) out.erase(out.begin() + rng() % out.size());
        break;
      case 3:
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 4: {
        const Bytes& other = pool[rng() % pool.size()];
        out.insert(out.end(), other.begin(), other.end());
        break;
      }
      default: {
        static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x02};
        if (!out.empty()) out[rng() % out.size()] = interesting[rng() % sizeof(interesting)];
        break;
      }
    }
  }
  if (out.size() > 1 << 16) out.resize(1 << 16);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 10000;
  unsigned long long seed = 1;
  std::vector<Bytes> pool{Bytes{}};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      RunOne(file);
      pool.push_back(std::move(file));
    }
  }
  std::mt19937_64 rng(seed);
  for (long n = 0; n < runs; ++n) {
    Bytes input;
    if (rng() % 4 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input = Mutate(pool[rng() % pool.size()], pool, rng);
    }
    RunOne(input);
    if (pool.size() < 256) pool.push_back(std::move(input));
    else pool[rng() % pool.size()] = std::move(input);
  }
  std::printf("fuzz driver: %ld runs, seed %llu, no fault\n", runs, seed);
  return 0;
}
