// PNG pictures and base64 of the add-on core. Each PNG case runs the fast
// settings and libpng's defaults on the same pixels; the counters give the
// bytes produced, so sizes compare directly (size_vs_defaults).
#include <benchmark/benchmark.h>
#include <png.h>

#include <string>
#include <vector>

#include "base64.h"
#include "capture_sources.h"
#include "engine_control_lists.h"
#include "png_encoder.h"

namespace {

namespace ec = qv_engine_control;
using lumora_addon::PngSettings;

// Generated pixels go through the add-on's encoders in three ways: one PNG at a time, base64
// alone, and a batch of 24 data URLs. Input is built before the timed loop, so only encoding is
// measured. Both picture benchmarks take the pattern and its label from the same argument, where 0
// means screen and anything else photo, so the label always matches the pixels.
ec::PixelPattern PatternOf(int64_t i) { return i == 0 ? ec::PixelPattern::Screen : ec::PixelPattern::Photo; }
const char* NameOf(int64_t i) { return i == 0 ? "screen" : "photo"; }

// The result borrows the storage of px, which must outlive it and keep its size.
lumora_addon::PngPixels Bgra(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  return lumora_addon::PngPixels{px.data(), static_cast<int64_t>(px.size()), w, h, 4, true};
}

// Encodes once with libpng's defaults, just to learn the size that the other settings are compared
// with.
size_t DefaultSize(const lumora_addon::PngPixels& p) {
  lumora_addon::PngBytes out;
  lumora_addon::EncodePng(p, PngSettings::LibpngDefaults(), &out);
  return out.size();
}

// range(0): 0 screen, 1 photo; range(1): 0 libpng defaults, 1 fast settings; range(2): side.
void BM_Png(benchmark::State& state) {
  // The height follows from a 16:9 shape in integer arithmetic: 320 gives 180 and 32 gives 18.
  const uint32_t w = static_cast<uint32_t>(state.range(2)), h = w * 9 / 16;
  const auto px = ec::MakePixels(PatternOf(state.range(0)), w, h, 7);
  const auto pixels = Bgra(px, w, h);
  const PngSettings settings = state.range(1) ? PngSettings::FastFor(pixels) : PngSettings::LibpngDefaults();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new output per iteration keeps the cost of growing its buffer in the measured time.
    lumora_addon::PngBytes out;
    lumora_addon::EncodePng(pixels, settings, &out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(NameOf(state.range(0))) + (state.range(1) ? " fast" : " libpng-defaults"));
  state.counters["png_bytes"] = static_cast<double>(bytes);
  // The reference encode runs after the loop and so is not timed. A value below 1 means smaller
  // output than libpng's defaults.
  state.counters["size_vs_defaults"] = static_cast<double>(bytes) / static_cast<double>(DefaultSize(pixels));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(px.size()));
}
BENCHMARK(BM_Png)->ArgsProduct({{0, 1}, {0, 1}, {320}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png)->ArgsProduct({{0, 1}, {0, 1}, {32}})->Unit(benchmark::kMicrosecond);

void BM_Base64(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  // Multiplying and shifting scatters the values, so the input is neither constant nor a plain
  // ramp: index 0 gives 0 and index 1 gives 187.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (auto _ : state) {
    std::string out = lumora_addon::Base64Encode(bytes.data(), bytes.size(), lumora_addon::kPngDataUrlPrefix);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, not the longer base64 text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64)->Arg(20 * 1024)->Arg(150 * 1024)->Arg(4 << 20);

// Twelve sources (320 x 180 thumbnail + 32 x 32 icon); range(0) pattern,
// range(1) threads (0: the add-on's default), range(2) 1 for libpng defaults.
void BM_TwelveSources(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> px;
  std::vector<std::string> urls(24);
  std::vector<lumora_addon::DataUrlJob> jobs;
  for (int i = 0; i < 12; ++i) {
    // Thumbnails use seeds 1 to 12 and icons 100 to 111, so no two pictures share a seed.
    px.push_back(ec::MakePixels(PatternOf(state.range(0)), 320, 180, i + 1));
    px.push_back(ec::MakePixels(PatternOf(state.range(0)), 32, 32, 100 + i));
  }
  for (int i = 0; i < 24; ++i) {
    // Even indexes are thumbnails and odd ones icons, in the order they were pushed. Pointers are
    // taken only now that px and urls have their final size.
    LumoraRTC::LumoraImageBuffer b;
    b.buffer = px[i].data();
    b.length = static_cast<int32_t>(px[i].size());
    b.width = i % 2 ? 32 : 320;
    b.height = i % 2 ? 32 : 180;
    jobs.push_back({b, &urls[i]});
  }
  lumora_addon::EncodeOptions options;
  options.max_threads = static_cast<unsigned>(state.range(1));
  options.libpng_defaults = state.range(2) != 0;
  unsigned helpers = 0;
  // The same urls are written again in each iteration, and helpers keeps the value of the last
  // one.
  for (auto _ : state) helpers = lumora_addon::EncodeDataUrls(jobs, options);
  size_t chars = 0;
  for (const auto& u : urls) chars += u.size();
  state.SetLabel(std::string(NameOf(state.range(0))) + (options.libpng_defaults ? " libpng-defaults" : " fast"));
  state.counters["helpers"] = helpers;
  state.counters["url_chars"] = static_cast<double>(chars);
}
// Four cases cross both patterns with one thread and the default thread count; two more run
// libpng's defaults on one thread. Wall time is used because CPU time of the calling thread would
// leave out the helpers' work.
BENCHMARK(BM_TwelveSources)
    ->ArgsProduct({{0, 1}, {1, 0}, {0}})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
