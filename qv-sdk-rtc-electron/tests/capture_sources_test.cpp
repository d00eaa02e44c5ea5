/*
 * Tests the PNG data URLs made from engine pictures and the reading of a whole source list. URLs
 * are decoded back to BGRA pixels and compared with the input, so the checks do not depend on the
 * exact compressed bytes. A fake list plays the engine, answers getCount from a plan and logs its
 * calls, which shows how often the count is read and that the list is released. The pictures only
 * point at pixel vectors held by the tests, so those vectors must outlive the read.
 */
#include "capture_sources.h"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "engine_control_lists.h"

namespace lumora_addon {
namespace {

namespace ec = qv_engine_control;

// Decodes up to the first padding or foreign character and drops leftover bits. "Zg==" gives 25
// and 32, so acc is 1632 with 12 bits; shifting right by 4 yields 102, the letter f, and the last
// 4 bits are ignored.
std::vector<uint8_t> FromBase64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(abc, ch);
    if (ch == '=' || p == nullptr) break;
    acc = (acc << 6) | uint32_t(p - abc);
    bits += 6;
    if (bits >= 8) {
      // The cast keeps the low 8 bits, which removes bits of earlier bytes that are still in acc.
      out.push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

// The BGRA pixels of a data URL; empty when it is not a readable PNG.
std::vector<uint8_t> PixelsOfUrl(const std::string& url, uint32_t* w = nullptr, uint32_t* h = nullptr) {
  const std::string prefix = kPngDataUrlPrefix;
  if (url.compare(0, prefix.size(), prefix) != 0) return {};
  const auto png = FromBase64(url.substr(prefix.size()));
  png_image image;
  // The simplified libpng API expects a zeroed structure with its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // The format must be set before PNG_IMAGE_SIZE, which works out the buffer size from it and from
  // the dimensions read out of the header.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout of the test pixels. No background
  // colour is needed because BGRA keeps the alpha channel.
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  if (w) *w = image.width;
  if (h) *h = image.height;
  return out;
}

LumoraRTC::LumoraImageBuffer Picture(const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h,
                                     std::optional<int32_t> length = std::nullopt) {
  LumoraRTC::LumoraImageBuffer b;
  b.buffer = bytes.empty() ? nullptr : bytes.data();
  // The stated length can differ from the real one, so a case can claim too few bytes, or some
  // bytes behind a null pointer.
  b.length = length ? *length : static_cast<int32_t>(bytes.size());
  b.width = w;
  b.height = h;
  return b;
}

class FakeSources : public LumoraRTC::ILumoraScreenCaptureSourceList {
 public:
  std::vector<LumoraRTC::ScreenCaptureSourceInfo> infos;
  std::vector<uint32_t> counts;
  std::vector<std::string> log;

  uint32_t getCount() override {
    log.push_back("count");
    if (counts.empty()) return static_cast<uint32_t>(infos.size());
    // Answers follow the plan and the last one then repeats: {3, 1} gives 3, 1, 1 and so on.
    return counts[std::min(reads_++, counts.size() - 1)];
  }
  LumoraRTC::ScreenCaptureSourceInfo getSourceInfo(uint32_t i) override {
    log.push_back("info");
    // An index past the entries gives a default record, so a count that is too high does not read
    // out of bounds.
    return i < infos.size() ? infos[i] : LumoraRTC::ScreenCaptureSourceInfo();
  }
  void release() override { log.push_back("release"); }

 private:
  size_t reads_ = 0;
};

TEST(PngDataUrl, PicturesThatCannotBeReadWholeGiveEmptyText) {
  // Sixteen bytes are exactly 2 x 2 pixels of 4 bytes. A stated length of 15 is therefore one
  // short, and 2000 x 2000 would need 16,000,000.
  const std::vector<uint8_t> two_by_two(16, 200);
  struct Case {
    const char* name;
    LumoraRTC::LumoraImageBuffer picture;
    bool encoded;
  } cases[] = {
      {"whole", Picture(two_by_two, 2, 2), true},
      {"length 0", Picture(two_by_two, 2, 2, 0), false},
      {"negative length", Picture(two_by_two, 2, 2, -5), false},
      {"length too short", Picture(two_by_two, 2, 2, 15), false},
      {"width 0", Picture(two_by_two, 0, 2), false},
      {"height 0", Picture(two_by_two, 2, 0), false},
      {"null data", Picture({}, 2, 2, 16), false},
      {"larger than its data", Picture(two_by_two, 2000, 2000), false},
  };
  for (const auto& c : cases) {
    const std::string url = PngDataUrl(c.picture);
    EXPECT_EQ(!url.empty(), c.encoded) << c.name;
    if (c.encoded) {
      EXPECT_EQ(PixelsOfUrl(url), two_by_two) << c.name;
    }
  }
}

TEST(PngDataUrl, FastAndDefaultSettingsGiveTheSamePixels) {
  // PNG is lossless, so compression settings may change the size of the URL but not one decoded
  // byte.
  for (auto pattern : {ec::PixelPattern::Screen, ec::PixelPattern::Photo}) {
    const auto bytes = ec::MakePixels(pattern, 64, 36, 5);
    const auto picture = Picture(bytes, 64, 36);
    EXPECT_EQ(PixelsOfUrl(PngDataUrl(picture)), bytes);
    EXPECT_EQ(PixelsOfUrl(PngDataUrl(picture, PngSettings::LibpngDefaults())), bytes);
  }
}

// Atomic because encoder threads may start, and so call the hook, at the same time.
std::atomic<int> g_thread_starts{0};
void CountThreadStart() { ++g_thread_starts; }

TEST(CaptureSources, ReadsEverySourceEncodesOnHelpersAndReleasesOnce) {
  constexpr int kSources = 12;
  // These vectors own the pixels that the list entries point to, and they serve again below as the
  // expected result.
  std::vector<std::vector<uint8_t>> thumbs, icons;
  FakeSources list;
  for (int i = 0; i < kSources; ++i) {
    thumbs.push_back(ec::MakePixels(i % 2 ? ec::PixelPattern::Photo : ec::PixelPattern::Screen, 320, 180, i));
    icons.push_back(ec::MakePixels(ec::PixelPattern::Alpha, 32, 32, i));
  }
  static const std::string names[] = {"Desktop 1", "Editor"};
  for (int i = 0; i < kSources; ++i) {
    LumoraRTC::ScreenCaptureSourceInfo info;
    info.type = i % 3;
    info.id = 100 + i;
    // Source 5 has no name and source 7 has an empty icon. Both must come out as empty text
    // without disturbing their neighbours.
    info.name = i == 5 ? nullptr : names[i % 2].c_str();
    info.thumbnail = Picture(thumbs[i], 320, 180);
    info.icon = i == 7 ? LumoraRTC::LumoraImageBuffer() : Picture(icons[i], 32, 32);
    list.infos.push_back(info);
  }
  g_thread_starts = 0;
  EncodeOptions options;
  options.max_threads = 4;
  options.on_thread_start = &CountThreadStart;
  const auto sources = ReadCaptureSources(&list, options);
  // With max_threads at 4 the hook must run exactly three times, which fits a calling thread that
  // does a share of the encoding itself.
  EXPECT_EQ(g_thread_starts.load(), 3);
  // An assertion, because the loop below indexes sources and must not run on a shorter result.
  ASSERT_EQ(sources.size(), size_t(kSources));
  for (int i = 0; i < kSources; ++i) {
    EXPECT_EQ(sources[i].type, i % 3);
    EXPECT_EQ(sources[i].id, 100 + i);
    EXPECT_EQ(sources[i].name, i == 5 ? "" : names[i % 2]);
    uint32_t w = 0, h = 0;
    // Comparing by index also proves that results keep the list order, whichever thread finishes
    // first.
    EXPECT_EQ(PixelsOfUrl(sources[i].thumb_base64, &w, &h), thumbs[i]) << i;
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 180u);
    if (i == 7) {
      EXPECT_EQ(sources[i].icon_base64, "");
    } else {
      EXPECT_EQ(PixelsOfUrl(sources[i].icon_base64), icons[i]) << i;
    }
  }
  EXPECT_EQ(list.log.back(), "release");
  EXPECT_EQ(std::count(list.log.begin(), list.log.end(), "release"), 1);
  // The count is asked before each element and once more to end the loop: 12 + 1 = 13 times.
  EXPECT_EQ(std::count(list.log.begin(), list.log.end(), "count"), kSources + 1);
}

TEST(CaptureSources, ACountThatChangesLeavesNoHoles) {
  FakeSources list;
  for (int i = 0; i < 3; ++i) {
    LumoraRTC::ScreenCaptureSourceInfo info;
    info.id = i + 1;
    info.name = "s";
    list.infos.push_back(info);
  }
  // The count is read again before each index. With {3, 1}, index 0 is below 3 and is read, then
  // index 1 is not below 1 and the loop ends. With {2, 4, 4, 4, 0}, index 3 is still below 4
  // although only three entries exist, so a default record follows.
  struct Case {
    std::vector<uint32_t> counts;
    std::vector<int32_t> ids;  // 0: a source past the engine's entries (default record)
  } cases[] = {
      {{3, 1}, {1}},
      {{1, 3, 3, 3}, {1, 2, 3}},
      {{2, 4, 4, 4, 0}, {1, 2, 3, 0}},
      {{0}, {}},
  };
  for (const auto& c : cases) {
    list.counts = c.counts;
    list.log.clear();
    // Each case reads a copy. The original's position in the plan never moves, so every copy
    // starts at the first planned count.
    FakeSources fresh = list;
    const auto sources = ReadCaptureSources(&fresh, EncodeOptions());
    std::vector<int32_t> ids;
    for (const auto& s : sources) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    for (const auto& s : sources) {
      if (s.id == 0) {
        // A default record has type -1 and id 0, which the real entries, numbered from 1, cannot
        // be mistaken for.
        EXPECT_EQ(s.type, -1);
        EXPECT_EQ(s.name, "");
        EXPECT_EQ(s.thumb_base64, "");
      }
    }
    EXPECT_EQ(fresh.log.back(), "release");
  }
  EXPECT_TRUE(ReadCaptureSources(nullptr, EncodeOptions()).empty());
}

}  // namespace
}  // namespace lumora_addon
