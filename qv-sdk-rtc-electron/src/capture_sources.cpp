/*
 * Turns an engine list of capture sources into plain records whose pictures are PNG data URLs.
 * ReadCaptureSources owns the release of the list; ReadAndEncode copies the infos and gives
 * EncodeDataUrls one job per picture, each pointing at a string inside the result vector. The
 * calling thread and its helpers draw jobs from one atomic counter. The helpers are joined before
 * the list is released, because the jobs still point at engine pixels.
 */
#include "capture_sources.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "base64.h"

namespace lumora_addon {
namespace {

constexpr unsigned kDefaultMaxThreads = 16;
// Below this many pixels in all, starting helper threads costs more than it saves.
constexpr uint64_t kMinPixelsForHelpers = 64 * 1024;

PngPixels PixelsOf(const LumoraRTC::LumoraImageBuffer& picture) {
  PngPixels px;
  px.data = picture.buffer;
  px.length = picture.length;
  px.width = picture.width;
  px.height = picture.height;
  px.channels = 4;
  px.bgr = true;
  return px;
}

// A picture without data counts as 0 pixels, so it sorts last and adds nothing to the number of
// threads wanted.
uint64_t PixelCount(const LumoraRTC::LumoraImageBuffer& picture) {
  return picture.length > 0 && picture.buffer ? uint64_t(picture.width) * picture.height : 0;
}

unsigned MaxThreads(const EncodeOptions& options) {
  if (options.max_threads != 0) return options.max_threads;
  // hardware_concurrency may return 0 when the core count is unknown; at least 1 keeps the "- 1"
  // in EncodeDataUrls from wrapping around.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(kDefaultMaxThreads, cores);
}

}  // namespace

std::string PngDataUrl(const LumoraRTC::LumoraImageBuffer& picture, const PngSettings& settings) {
  if (picture.length <= 0) return std::string();
  PngBytes png;
  if (EncodePng(PixelsOf(picture), settings, &png) != kPngOk) return std::string();
  return Base64Encode(png.data(), png.size(), kPngDataUrlPrefix);
}

std::string PngDataUrl(const LumoraRTC::LumoraImageBuffer& picture) {
  return PngDataUrl(picture, PngSettings::FastFor(PixelsOf(picture)));
}

unsigned EncodeDataUrls(const std::vector<DataUrlJob>& jobs, const EncodeOptions& options) {
  // Largest first, so the last picture taken is a small one.
  std::vector<size_t> order(jobs.size());
  uint64_t total_pixels = 0;
  size_t with_data = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    order[i] = i;
    const uint64_t n = PixelCount(jobs[i].picture);
    total_pixels += n;
    with_data += n > 0;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return PixelCount(jobs[a].picture) > PixelCount(jobs[b].picture);
  });

  std::atomic<size_t> next{0};
  auto work = [&]() {
    // Each fetch_add hands an index to exactly one thread, so results need no lock as long as no
    // two jobs share an out string.
    for (size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
      const DataUrlJob& job = jobs[order[k]];
      // Caught per job: an exception leaving a helper would terminate the process, and one leaving
      // the calling thread would skip the joins below.
      try {
        *job.out = options.libpng_defaults ? PngDataUrl(job.picture, PngSettings::LibpngDefaults())
                                           : PngDataUrl(job.picture);
      } catch (const std::bad_alloc&) {
        job.out->clear();  // no memory for this picture: it is left out, as a failed encoding is
      }
    }
  };

  unsigned helpers = 0;
  if (total_pixels >= kMinPixelsForHelpers && with_data > 1) {
    // The calling thread encodes too, hence one less: 16 allowed threads and 6 pictures with data
    // give 5 helpers.
    helpers = static_cast<unsigned>(std::min<size_t>(MaxThreads(options), with_data)) - 1;
  }
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&]() {
        if (options.on_thread_start) options.on_thread_start();
        work();
      });
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return static_cast<unsigned>(threads.size());
}

namespace {

std::vector<CaptureSourceText> ReadAndEncode(LumoraRTC::ILumoraScreenCaptureSourceList* list,
                                             const EncodeOptions& options) {
  std::vector<LumoraRTC::ScreenCaptureSourceInfo> infos;
  for (uint32_t i = 0; i < list->getCount() && i < kMaxListElements; ++i) {
    infos.push_back(list->getSourceInfo(i));
  }
  // Sized once and not resized afterwards, because the jobs keep pointers to strings inside these
  // elements.
  std::vector<CaptureSourceText> sources(infos.size());
  std::vector<DataUrlJob> jobs;
  jobs.reserve(2 * infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    sources[i].type = infos[i].type;
    sources[i].id = infos[i].id;
    sources[i].name = infos[i].name ? infos[i].name : "";
    jobs.push_back({infos[i].thumbnail, &sources[i].thumb_base64});
    jobs.push_back({infos[i].icon, &sources[i].icon_base64});
  }
  // The pictures stay valid until release.
  EncodeDataUrls(jobs, options);
  return sources;
}

}  // namespace

std::vector<CaptureSourceText> ReadCaptureSources(LumoraRTC::ILumoraScreenCaptureSourceList* list,
                                                  const EncodeOptions& options) {
  if (list == nullptr) return {};
  std::vector<CaptureSourceText> sources;
  try {
    sources = ReadAndEncode(list, options);
  } catch (...) {
    list->release();  // exactly once, also when memory ran out
    throw;
  }
  list->release();
  return sources;
}

}  // namespace lumora_addon
