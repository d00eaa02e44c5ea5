/*
 * Encodes raw pixel buffers with EncodePng and reads the result back through libpng's simplified
 * reader, so that a mistake in the writer cannot hide behind its own settings. Most cases build a
 * PngPixels view over a vector, choose PngSettings, encode, then compare the decoded bytes with
 * the source. Others cover refused input, errors raised inside libpng, output larger than the
 * first buffer and the choice of fast settings from the image content. PngPixels only points at
 * the bytes, so the vector has to outlive each call.
 */
#include "png_encoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_control_lists.h"

namespace lumora_addon {
namespace {

namespace ec = qv_engine_control;

// ok stays false until the whole image has been read. The header fields start at -1, which no
// stored byte can produce, so a file rejected early cannot match an expected value by accident.
struct Decoded {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
  // IHDR fields as stored in the file
  int bit_depth = -1, color_type = -1, compression = -1, filter = -1, interlace = -1;
};

// PNG stores integers with the high byte first: 00 00 01 40 gives 320. The casts come before the
// shifts because a byte promotes to signed int, where a high byte of 128 or more shifted by 24
// would not fit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// libpng's reader, independent of the writer's settings.
Decoded Decode(const PngBytes& png) {
  Decoded d;
  // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 for the length, 4 for the type, 13 of
  // data and 4 for the checksum. The type therefore starts at offset 12 and the data at 16, and
  // the size check must run before either is read.
  if (png.size() < 33 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return d;
  const uint8_t* ihdr = png.data() + 16;
  d.bit_depth = ihdr[8];
  d.color_type = ihdr[9];
  d.compression = ihdr[10];
  d.filter = ihdr[11];
  d.interlace = ihdr[12];
  png_image image;
  // libpng requires the structure to be zeroed and its version set before the first call;
  // otherwise the read is refused or works on stray pointers.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  // The format must be set before PNG_IMAGE_SIZE, which works out the bytes per pixel from it;
  // with BGRA a 7 x 5 image needs 140 bytes.
  image.format = PNG_FORMAT_BGRA;
  d.width = image.width;
  d.height = image.height;
  d.bgra.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows. This call also frees what the begin call
  // allocated, whether it succeeds or not.
  d.ok = png_image_finish_read(&image, nullptr, d.bgra.data(), 0, nullptr) != 0;
  EXPECT_EQ(Be32(ihdr), d.width);
  EXPECT_EQ(Be32(ihdr + 4), d.height);
  return d;
}

// Borrows the vector's memory without copying. Width and height are passed through unchecked, so a
// test can describe an image larger than its buffer.
PngPixels Bgra(const std::vector<uint8_t>& bytes, int64_t w, int64_t h) {
  PngPixels px;
  px.data = bytes.data();
  px.length = static_cast<int64_t>(bytes.size());
  px.width = w;
  px.height = h;
  px.channels = 4;
  px.bgr = true;
  return px;
}

TEST(PngEncoder, ColorTypeForChannels) {
  const std::pair<int, int> table[] = {{1, 0}, {3, 2}, {4, 6}, {0, -1}, {2, -1}, {5, -1}, {-4, -1}};
  for (auto [channels, type] : table) EXPECT_EQ(PngColorTypeForChannels(channels), type) << channels;
}

TEST(PngEncoder, SevenByFiveWithVariedAlphaDecodesToTheSamePixels) {
  std::vector<uint8_t> bytes;
  // Alpha runs from 0 at i = 0 to 255 at i = 34. Red wraps in a byte, so i = 34 gives 443 - 256 =
  // 187. Pixels with low alpha still have colour, so an encoder that premultiplied or cleared them
  // would fail the comparison.
  for (int i = 0; i < 7 * 5; ++i) {
    bytes.push_back(uint8_t(i * 7));        // blue
    bytes.push_back(uint8_t(255 - i));      // green
    bytes.push_back(uint8_t(i * 13 + 1));   // red
    bytes.push_back(uint8_t(i * 255 / 34)); // alpha from 0 to 255
  }
  // The settings may change the file size but not the decoded pixels, so each one runs through the
  // same checks.
  const PngSettings settings[] = {PngSettings::LibpngDefaults(), PngSettings::FastFor(Bgra(bytes, 7, 5)),
                                  PngSettings{1, Z_RLE, PNG_FILTER_SUB}, PngSettings{1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB}};
  for (const auto& s : settings) {
    PngBytes png;
    ASSERT_EQ(EncodePng(Bgra(bytes, 7, 5), s, &png), kPngOk);
    Decoded d = Decode(png);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 7u);
    EXPECT_EQ(d.height, 5u);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.color_type, 6);
    EXPECT_EQ(d.compression, 0);
    EXPECT_EQ(d.filter, 0);
    EXPECT_EQ(d.interlace, 0);
    // Decoded as BGRA: equal bytes mean red and blue were swapped on the way in.
    EXPECT_EQ(d.bgra, bytes) << "level " << s.zlib_level;
  }
}

TEST(PngEncoder, OneRedPixel) {
  // In BGRA order this is blue 0, green 0, red 255, alpha 255. It is read back as RGBA, so a
  // missing swap would show up as blue.
  const std::vector<uint8_t> bytes = {0, 0, 255, 255};
  PngBytes png;
  ASSERT_EQ(EncodePng(Bgra(bytes, 1, 1), PngSettings::FastFor(Bgra(bytes, 1, 1)), &png), kPngOk);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  uint8_t rgba[4] = {};
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba, 0, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(PngEncoder, GreyAndRgbRowsKeepTheirOrderWithoutBgr) {
  const std::vector<uint8_t> grey = {0, 64, 128, 255, 1, 2};
  PngPixels g{grey.data(), 6, 3, 2, 1, false};
  PngBytes png;
  ASSERT_EQ(EncodePng(g, PngSettings::LibpngDefaults(), &png), kPngOk);
  EXPECT_EQ(Decode(png).color_type, 0);
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  PngPixels c{rgb.data(), 6, 2, 1, 3, false};
  ASSERT_EQ(EncodePng(c, PngSettings::LibpngDefaults(), &png), kPngOk);
  Decoded d = Decode(png);
  EXPECT_EQ(d.color_type, 2);
  // Decode returns BGRA, so 10, 20, 30 comes back as 30, 20, 10 with an opaque alpha added.
  EXPECT_EQ(d.bgra, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
}

TEST(PngEncoder, RefusesInputItCannotReadWhole) {
  const std::vector<uint8_t> four(16, 7);  // 2 x 2 BGRA
  struct Case {
    const char* name;
    PngPixels px;
    int code;
  } cases[] = {
      {"null data", {nullptr, 16, 2, 2, 4, true}, kPngBadInput},
      {"width 0", {four.data(), 16, 0, 2, 4, true}, kPngBadInput},
      {"height 0", {four.data(), 16, 2, 0, 4, true}, kPngBadInput},
      {"negative width", {four.data(), 16, -2, 2, 4, true}, kPngBadInput},
      {"negative length", {four.data(), -16, 2, 2, 4, true}, kPngBadInput},
      {"length 0", {four.data(), 0, 2, 2, 4, true}, kPngBadInput},
      {"one byte short", {four.data(), 15, 2, 2, 4, true}, kPngBadInput},
      // 65536 x 65536 x 4 is 2^34: wraps to 0 in 32 bits
      {"size wrapping 32 bits", {four.data(), 16, 65536, 65536, 4, true}, kPngBadInput},
      {"side past 2^31", {four.data(), 16, int64_t(1) << 32, 1, 4, true}, kPngBadInput},
      {"two channels", {four.data(), 16, 2, 2, 2, false}, kPngBadInput},
      {"exact length", {four.data(), 16, 2, 2, 4, true}, kPngOk},
      {"longer than needed", {four.data(), 16, 2, 1, 4, true}, kPngOk},
  };
  // A refusal must leave the output empty and fill in the error text; success must do the
  // opposite. Callers can then test either one.
  for (const auto& c : cases) {
    PngBytes png;
    std::string error;
    EXPECT_EQ(EncodePng(c.px, PngSettings::LibpngDefaults(), &png, &error), c.code) << c.name;
    EXPECT_EQ(png.empty(), c.code != kPngOk) << c.name;
    EXPECT_EQ(error.empty(), c.code == kPngOk) << c.name;
  }
}

TEST(PngEncoder, LibpngErrorsAreReportedAndLeaveNothingBehind) {
  // Wider than libpng's default limit of 1000000 columns: libpng itself
  // refuses it from png_set_IHDR through the error handler.
  const int64_t width = 1000001;
  // One row of 1000001 pixels at 4 bytes each, so the buffer really is long enough and the length
  // check cannot be what refuses it.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4, 1);
  PngBytes png;
  std::string error;
  EXPECT_EQ(EncodePng(Bgra(row, width, 1), PngSettings::LibpngDefaults(), &png, &error), kPngLibpngError);
  EXPECT_TRUE(png.empty());
  EXPECT_FALSE(error.empty());
  // The encoder works again afterwards.
  const std::vector<uint8_t> one = {1, 2, 3, 4};
  EXPECT_EQ(EncodePng(Bgra(one, 1, 1), PngSettings::LibpngDefaults(), &png), kPngOk);
}

TEST(PngEncoder, FastSettingsFollowTheContentAndStayLossless) {
  struct Case {
    const char* name;
    ec::PixelPattern pattern;
    int strategy;
  } cases[] = {
      {"screen", ec::PixelPattern::Screen, Z_DEFAULT_STRATEGY},
      {"photo", ec::PixelPattern::Photo, Z_RLE},
      {"random alpha", ec::PixelPattern::Alpha, Z_RLE},
  };
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{320, 180}, {32, 32}, {1, 9}, {3, 1}}) {
      const auto bytes = ec::MakePixels(c.pattern, w, h, 3);
      const PngPixels px = Bgra(bytes, w, h);
      const PngSettings s = PngSettings::FastFor(px);
      // The strategy is compared only at 320 x 180; the small sizes check just that the pixels
      // survive.
      if (w == 320) {
        EXPECT_EQ(s.zlib_strategy, c.strategy) << c.name;
      }
      PngBytes png;
      ASSERT_EQ(EncodePng(px, s, &png), kPngOk) << c.name;
      Decoded d = Decode(png);
      ASSERT_TRUE(d.ok) << c.name;
      EXPECT_EQ(d.bgra, bytes) << c.name << " " << w << "x" << h;
    }
  }
}

TEST(PngEncoder, LargeOutputGrowsTheBufferPastItsFirstGuess) {
  // Random bytes do not compress: the file is larger than raw / 4.
  const auto bytes = ec::MakePixels(ec::PixelPattern::Alpha, 300, 200, 9);
  PngBytes png;
  // Level 0 stores without compressing, and each row adds a filter byte, so the file must exceed
  // the 240000 raw bytes, well past a first guess of 60000.
  ASSERT_EQ(EncodePng(Bgra(bytes, 300, 200), PngSettings{0, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE}, &png), kPngOk);
  EXPECT_GT(png.size(), bytes.size());
  EXPECT_EQ(Decode(png).bgra, bytes);
}

TEST(PngEncoder, RepeatedPixelShare) {
  const std::vector<uint8_t> flat(4 * 10 * 4, 9);
  EXPECT_DOUBLE_EQ(RepeatedPixelShare(Bgra(flat, 10, 4)), 1.0);
  const auto noisy = ec::MakePixels(ec::PixelPattern::Alpha, 10, 4, 1);
  EXPECT_LT(RepeatedPixelShare(Bgra(noisy, 10, 4)), 0.2);
  // 10 x 5 needs 200 bytes but the vector holds 160, so the answer must be 0 instead of a read
  // past the end.
  EXPECT_EQ(RepeatedPixelShare(Bgra(flat, 10, 5)), 0.0) << "too short for its size";
}

}  // namespace
}  // namespace lumora_addon
