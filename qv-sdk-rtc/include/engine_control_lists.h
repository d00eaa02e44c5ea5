// Control interface of the stand-in engine for its device manager and the
// lists it hands out (device collections, capture sources), for tests and
// benchmarks only. Everything here is safe to call from any thread; Reset()
// of engine_control.h restores the defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "LumoraRTCDefines.h"

namespace qv_engine_control {

// Pictures for capture sources: BGRA rows of the given size.
enum class PixelPattern {
  Screen,  // a desktop: gradient wallpaper, windows with title bars and text, a task bar
  Photo,   // smooth colour fields with sensor-like noise, nothing repeats exactly
  Alpha,   // every byte varies, alpha included (round-trip checks)
};
LUMORA_RTC_API std::vector<uint8_t> MakePixels(PixelPattern pattern, uint32_t width, uint32_t height,
                                               uint32_t seed);

enum class ListKind { DeviceCollection, CaptureSources };
// Answers of getCount for every list of that kind handed out from now on:
// the n-th getCount of a list gives counts[n] (the last one repeats). Empty:
// the number of entries configured (the default). An index past the entries
// reads as null texts, or as a default source record.
LUMORA_RTC_API void SetListCounts(ListKind kind, std::vector<uint32_t> counts);

// true: getDeviceManager returns null (default false).
LUMORA_RTC_API void SetDeviceManagerNull(bool null_manager);

}  // namespace qv_engine_control
