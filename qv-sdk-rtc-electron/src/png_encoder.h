// PNG files in memory from tightly packed 8-bit pixel rows (libpng).
//
// The header is always bit depth 8, no interlacing and the default
// compression and filter methods; the zlib level, strategy and row filters
// are settings, so a caller on a latency budget can trade a little size for
// a lot of time. Pixel data is checked against its stated size before libpng
// sees it, and every failure frees what the encoding allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora_addon {

// Results of EncodePng.
inline constexpr int kPngOk = 0;
inline constexpr int kPngBadInput = 1;     // null pixels, a zero or negative size, a length below
                                           // width x height x channels, or an unknown channel count
inline constexpr int kPngLibpngError = 2;  // libpng could not start or reported an error
inline constexpr int kPngWriteError = 3;   // the output buffer could not grow

// 1 gives 0 (grey), 3 gives 2 (RGB), 4 gives 6 (RGB with alpha), anything else -1.
int PngColorTypeForChannels(int channels);

struct PngPixels {
  const uint8_t* data = nullptr;
  int64_t length = 0;  // bytes readable at data
  int64_t width = 0;
  int64_t height = 0;
  int channels = 4;
  bool bgr = false;    // rows are blue-green-red(-alpha); written as RGB(A)
};

struct PngSettings {
  static constexpr int kLibpngDefault = -1;
  int zlib_level = kLibpngDefault;     // 0..9
  int zlib_strategy = kLibpngDefault;  // Z_DEFAULT_STRATEGY, Z_RLE, ...
  int filters = kLibpngDefault;        // PNG_FILTER_* mask

  // Everything as libpng chooses it (level 6, adaptive filters).
  static PngSettings LibpngDefaults() { return PngSettings(); }
  // Fast settings for this picture: libpng's defaults for pictures of at
  // most 128 x 128 pixels (icons: microseconds either way); otherwise
  // level-1 deflate with the SUB filter for pictures with flat areas
  // (screens, windows), and run-length coding with the SUB filter for
  // pictures whose neighbours rarely repeat (photographs), where string
  // matching costs time and finds almost nothing.
  static PngSettings FastFor(const PngPixels& pixels);
};

// Share of pixels equal to their left neighbour, sampled on every fourth
// row; 0 for unusable input.
double RepeatedPixelShare(const PngPixels& pixels);

// An owned PNG file (malloc'd; freed by the destructor).
class PngBytes {
 public:
  PngBytes() = default;
  ~PngBytes();
  PngBytes(PngBytes&& other) noexcept;
  PngBytes& operator=(PngBytes&& other) noexcept;
  PngBytes(const PngBytes&) = delete;
  PngBytes& operator=(const PngBytes&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend int EncodePng(const PngPixels&, const PngSettings&, PngBytes*, std::string*);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Encodes the pixels into *out (replacing what it held). On failure *out is
// empty and *error, when given, holds libpng's message, "Unexpected libpng
// error", "Write Error" or the reason the input was refused.
int EncodePng(const PngPixels& pixels, const PngSettings& settings, PngBytes* out,
              std::string* error = nullptr);

}  // namespace lumora_addon
