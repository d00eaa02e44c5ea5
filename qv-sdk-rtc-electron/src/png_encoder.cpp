#include "png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lumora_addon {
namespace {

constexpr char kUnexpectedError[] = "Unexpected libpng error";
constexpr char kWriteError[] = "Write Error";
constexpr size_t kErrorTextBytes = 128;
// Pictures with at least this share of pixels repeating their left
// neighbour compress far better with string matching than without.
constexpr double kFlatContentShare = 0.25;
constexpr int64_t kMaxDimension = 0x7fffffff;  // PNG_UINT_31_MAX
// Pictures this small (icons) take libpng's defaults: the fast settings
// would save microseconds and cost up to half again the size.
constexpr int64_t kSmallPicturePixels = 128 * 128;

// The growing output: plain data, so that it may live across setjmp.
// Capacity doubles, so appending n bytes in chunks copies O(n) in total.
struct GrowBuffer {
  uint8_t* data;
  size_t size;
  size_t capacity;
};

bool Append(GrowBuffer* buffer, const uint8_t* bytes, size_t n) {
  if (n > buffer->capacity - buffer->size) {
    size_t capacity = buffer->capacity ? buffer->capacity : 4096;
    while (capacity - buffer->size < n) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    void* grown = std::realloc(buffer->data, capacity);
    if (grown == nullptr) return false;
    buffer->data = static_cast<uint8_t*>(grown);
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->size, bytes, n);
  buffer->size += n;
  return true;
}

// Everything the libpng run touches; plain data only (no destructors), since
// libpng's errors leave the run by longjmp.
struct EncodeRun {
  png_structp png;
  png_infop info;
  GrowBuffer out;
  const PngPixels* pixels;
  const PngSettings* settings;
  int color_type;
  int failure;  // kPngOk until something fails
  char error[kErrorTextBytes];
};

void SetError(EncodeRun* run, int code, const char* text) {
  if (run->failure != kPngOk) return;  // keep the first cause
  run->failure = code;
  std::strncpy(run->error, text ? text : kUnexpectedError, kErrorTextBytes - 1);
  run->error[kErrorTextBytes - 1] = '\0';
}

void OnPngError(png_structp png, png_const_charp message) {
  auto* run = static_cast<EncodeRun*>(png_get_error_ptr(png));
  SetError(run, kPngLibpngError, message);
  png_longjmp(png, 1);  // never returns into libpng
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngWrite(png_structp png, png_bytep bytes, png_size_t n) {
  auto* run = static_cast<EncodeRun*>(png_get_io_ptr(png));
  if (!Append(&run->out, bytes, n)) {
    SetError(run, kPngWriteError, kWriteError);
    png_error(png, kWriteError);
  }
}

void OnPngFlush(png_structp) {}

// The libpng part. No object with a destructor may live in this frame:
// longjmp from the error handler would skip it.
void WriteImage(EncodeRun* run) {
  if (setjmp(png_jmpbuf(run->png))) return;
  const PngPixels& px = *run->pixels;
  const PngSettings& settings = *run->settings;
  png_set_write_fn(run->png, run, &OnPngWrite, &OnPngFlush);
  png_set_IHDR(run->png, run->info, static_cast<png_uint_32>(px.width),
               static_cast<png_uint_32>(px.height), 8, run->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (settings.zlib_level != PngSettings::kLibpngDefault) {
    png_set_compression_level(run->png, settings.zlib_level);
  }
  if (settings.zlib_strategy != PngSettings::kLibpngDefault) {
    png_set_compression_strategy(run->png, settings.zlib_strategy);
  }
  if (settings.filters != PngSettings::kLibpngDefault) {
    png_set_filter(run->png, PNG_FILTER_TYPE_BASE, settings.filters);
  }
  png_write_info(run->png, run->info);
  if (px.bgr) png_set_bgr(run->png);
  const size_t stride = static_cast<size_t>(px.width) * static_cast<size_t>(px.channels);
  // libpng copies each row before transforming it, so the caller's pixels
  // are only read.
  for (int64_t y = 0; y < px.height; ++y) {
    png_write_row(run->png, const_cast<png_bytep>(px.data + static_cast<size_t>(y) * stride));
  }
  png_write_end(run->png, run->info);
}

const char* RefuseReason(const PngPixels& px, int color_type) {
  if (px.data == nullptr) return "no pixel data";
  if (color_type < 0) return "unsupported channel count";
  if (px.width <= 0 || px.height <= 0) return "empty picture";
  if (px.width > kMaxDimension || px.height > kMaxDimension) return "picture too large";
  // Both sides are below 2^31 and channels at most 4: no overflow in 64 bits.
  const uint64_t needed = static_cast<uint64_t>(px.width) * static_cast<uint64_t>(px.height) *
                          static_cast<uint64_t>(px.channels);
  if (px.length < 0 || static_cast<uint64_t>(px.length) < needed) return "pixel data shorter than its size";
  return nullptr;
}

}  // namespace

int PngColorTypeForChannels(int channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: return -1;
  }
}

double RepeatedPixelShare(const PngPixels& px) {
  if (RefuseReason(px, PngColorTypeForChannels(px.channels)) != nullptr || px.width < 2) return 0.0;
  const size_t channels = static_cast<size_t>(px.channels);
  const size_t stride = static_cast<size_t>(px.width) * channels;
  uint64_t repeated = 0;
  uint64_t sampled = 0;
  for (int64_t y = 0; y < px.height; y += 4) {
    const uint8_t* row = px.data + static_cast<size_t>(y) * stride;
    for (size_t x = channels; x < stride; x += channels) {
      repeated += std::memcmp(row + x, row + x - channels, channels) == 0;
    }
    sampled += static_cast<uint64_t>(px.width - 1);
  }
  return sampled ? static_cast<double>(repeated) / static_cast<double>(sampled) : 0.0;
}

PngSettings PngSettings::FastFor(const PngPixels& pixels) {
  if (pixels.width > 0 && pixels.height > 0 && pixels.width <= kSmallPicturePixels &&
      pixels.width * pixels.height <= kSmallPicturePixels) {
    return LibpngDefaults();
  }
  PngSettings s;
  s.zlib_level = 1;
  s.filters = PNG_FILTER_SUB;
  s.zlib_strategy = RepeatedPixelShare(pixels) >= kFlatContentShare ? Z_DEFAULT_STRATEGY : Z_RLE;
  return s;
}

PngBytes::~PngBytes() { std::free(data_); }

PngBytes::PngBytes(PngBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PngBytes& PngBytes::operator=(PngBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

int EncodePng(const PngPixels& pixels, const PngSettings& settings, PngBytes* out, std::string* error) {
  *out = PngBytes();
  EncodeRun run{};
  run.pixels = &pixels;
  run.settings = &settings;
  run.color_type = PngColorTypeForChannels(pixels.channels);
  if (const char* reason = RefuseReason(pixels, run.color_type)) {
    if (error) *error = reason;
    return kPngBadInput;
  }

  run.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &run, &OnPngError, &OnPngWarning);
  if (run.png != nullptr) run.info = png_create_info_struct(run.png);
  if (run.png == nullptr || run.info == nullptr) {
    SetError(&run, kPngLibpngError, kUnexpectedError);
  } else {
    // Most pictures shrink to well under a quarter; the buffer doubles past that.
    const size_t raw = static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height) *
                       static_cast<size_t>(pixels.channels);
    const size_t guess = raw / 4 + 1024;
    run.out.data = static_cast<uint8_t*>(std::malloc(guess));
    run.out.capacity = run.out.data ? guess : 0;
    WriteImage(&run);
  }
  png_destroy_write_struct(run.png ? &run.png : nullptr, run.info ? &run.info : nullptr);

  if (run.failure != kPngOk) {
    std::free(run.out.data);
    if (error) *error = run.error;
    return run.failure;
  }
  out->data_ = run.out.data;
  out->size_ = run.out.size;
  return kPngOk;
}

}  // namespace lumora_addon
