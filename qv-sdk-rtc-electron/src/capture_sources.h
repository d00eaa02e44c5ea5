// Capture sources for JavaScript: each source's record read from the
// engine's list, its thumbnail and icon turned into PNG data URLs, the list
// released once.
//
// The pictures are encoded by the calling thread together with short-lived
// helper threads ("png_encode"), all started and joined inside the call, so
// that a list of a dozen screens and windows costs the caller a fraction of
// encoding them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ILumoraDeviceManager.h"
#include "png_encoder.h"

namespace lumora_addon {

inline constexpr char kPngDataUrlPrefix[] = "data:image/png;base64,";
// More elements than this are not read from an engine list (a count that
// keeps growing must not keep the JavaScript thread forever).
inline constexpr uint32_t kMaxListElements = 65536;

struct EncodeOptions {
  unsigned max_threads = 0;          // 0: up to 16, at most the machine's cores
  void (*on_thread_start)() = nullptr;  // runs first on every helper thread
  bool libpng_defaults = false;       // encode as libpng chooses (reference runs)
};

// "data:image/png;base64," and the PNG of a BGRA picture; "" when the picture
// has no data (length 0 or less) or cannot be encoded.
std::string PngDataUrl(const LumoraRTC::LumoraImageBuffer& picture, const PngSettings& settings);
std::string PngDataUrl(const LumoraRTC::LumoraImageBuffer& picture);  // fast settings

struct DataUrlJob {
  LumoraRTC::LumoraImageBuffer picture;
  std::string* out = nullptr;
};
// Fills every job's *out. Returns the number of helper threads used.
unsigned EncodeDataUrls(const std::vector<DataUrlJob>& jobs, const EncodeOptions& options);

struct CaptureSourceText {
  int32_t type = LumoraRTC::LumoraScreenCaptureSourceTypeUnknown;
  int32_t id = 0;
  std::string name;  // "" for a null name
  std::string thumb_base64;
  std::string icon_base64;
};

// Reads index 0 while the index is below getCount (asked again after every
// element), encodes the pictures, then releases the list. Null list: empty.
std::vector<CaptureSourceText> ReadCaptureSources(LumoraRTC::ILumoraScreenCaptureSourceList* list,
                                                  const EncodeOptions& options);

}  // namespace lumora_addon
