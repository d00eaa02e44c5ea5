// The stand-in's list plans: getCount answers that change from read to read,
// a missing device manager, and the pictures it makes for capture sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"
#include "engine_control_lists.h"

namespace ec = qv_engine_control;
using LumoraRTC::ILumoraRTCCloud;

namespace {

// Checks lists whose reported count is scripted apart from their entries, a device manager that
// can be made to vanish, and generated pictures that lists hand out by pointer. Tests set a plan
// through the control functions, then fetch lists from the shared engine and release them when
// done. Reset in SetUp and TearDown drops the plans, so none reaches the next test.
class ListPlansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ec::Reset();
    engine_ = ILumoraRTCCloud::getLumoraRTCShareInstance();
  }
  void TearDown() override {
    ILumoraRTCCloud::destroyLumoraRTCShareInstance();
    ec::Reset();
  }
  ILumoraRTCCloud* engine_ = nullptr;
};

TEST_F(ListPlansTest, CountsFollowThePlanThenRepeatTheLast) {
  ec::SetDeviceList(1, std::vector<ec::DeviceEntry>{{std::string("a"), std::string("1")}});
  ec::SetListCounts(ec::ListKind::DeviceCollection, {1, 3, 0});
  auto* list = engine_->getDeviceManager()->getDevicesList(1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->getCount(), 1u);
  EXPECT_EQ(list->getCount(), 3u);
  EXPECT_EQ(list->getCount(), 0u);
  EXPECT_EQ(list->getCount(), 0u);
  // The last count read was 0, yet entry 0 still answers: the plan changes what getCount says and
  // not what the list holds.
  EXPECT_STREQ(list->getDeviceName(0), "a");
  EXPECT_EQ(list->getDeviceName(2), nullptr) << "past the entries: a null text";
  list->release();

  // A plan applies to each list from its own first read on; sources have their own.
  ec::SetScreenCaptureSources(std::vector<ec::SourceEntry>(2));
  // Five are announced over two real entries, so index 4 lies within the count but past the data
  // and must give an unknown type and a null name.
  ec::SetListCounts(ec::ListKind::CaptureSources, {5});
  auto* sources = engine_->getScreenCaptureSources({}, {});
  EXPECT_EQ(sources->getCount(), 5u);
  EXPECT_EQ(sources->getSourceInfo(4).type, LumoraRTC::LumoraScreenCaptureSourceTypeUnknown);
  EXPECT_EQ(sources->getSourceInfo(4).name, nullptr);
  sources->release();
  auto* again = engine_->getDeviceManager()->getDevicesList(1);
  // A new list starts the plan from its beginning, so it reads 1 and not the 0 where the first
  // list ended.
  EXPECT_EQ(again->getCount(), 1u);
  again->release();

  ec::Reset();
  auto* plain = engine_->getDeviceManager()->getDevicesList(1);
  EXPECT_EQ(plain->getCount(), 0u) << "Reset restores the configured entries and their real count";
  plain->release();
}

TEST_F(ListPlansTest, DeviceManagerCanBeMissing) {
  ec::SetDeviceManagerNull(true);
  EXPECT_EQ(engine_->getDeviceManager(), nullptr);
  // Drops the earlier fetch from the record, so the size of 1 below belongs to the next fetch
  // alone.
  ec::ClearCalls();
  EXPECT_EQ(engine_->getDeviceManager(), nullptr);
  EXPECT_EQ(ec::Calls().size(), 1u) << "the fetch is still recorded";
  ec::Reset();
  EXPECT_NE(engine_->getDeviceManager(), nullptr);
}

TEST_F(ListPlansTest, PicturesHaveTheirSizeAndRepeatForTheSameSeed) {
  for (auto pattern : {ec::PixelPattern::Screen, ec::PixelPattern::Photo, ec::PixelPattern::Alpha}) {
    // The sizes include a single pixel and a zero width, for which the result must be empty: 0 * 9
    // * 4 = 0.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{320, 180}, {32, 32}, {1, 1}, {0, 9}}) {
      const auto a = ec::MakePixels(pattern, w, h, 3);
      EXPECT_EQ(a.size(), size_t(w) * h * 4);
      EXPECT_EQ(a, ec::MakePixels(pattern, w, h, 3));
    }
    EXPECT_NE(ec::MakePixels(pattern, 64, 36, 1), ec::MakePixels(pattern, 64, 36, 2));
  }
  // Screens and photographs are opaque; the alpha pattern varies its alpha.
  const auto screen = ec::MakePixels(ec::PixelPattern::Screen, 64, 36, 1);
  const auto alpha = ec::MakePixels(ec::PixelPattern::Alpha, 64, 36, 1);
  bool screen_opaque = true, alpha_varies = false;
  // Pixels take four bytes with alpha last, so alphas sit at 3, 7, 11 and so on. The next loop
  // starts at 7 because it compares with the first pixel's alpha at 3.
  for (size_t i = 3; i < screen.size(); i += 4) screen_opaque &= screen[i] == 255;
  for (size_t i = 7; i < alpha.size(); i += 4) alpha_varies |= alpha[i] != alpha[3];
  EXPECT_TRUE(screen_opaque);
  EXPECT_TRUE(alpha_varies);
}

TEST_F(ListPlansTest, SourcePicturesAreSharedNotCopied) {
  ec::SourceEntry entry;
  entry.thumbnail.bytes = ec::MakePixels(ec::PixelPattern::Photo, 8, 8, 1);
  entry.thumbnail.width = 8;
  entry.thumbnail.height = 8;
  ec::SetScreenCaptureSources(std::vector<ec::SourceEntry>{entry});
  auto* first = engine_->getScreenCaptureSources({}, {});
  auto* second = engine_->getScreenCaptureSources({}, {});
  // Compares addresses, not contents: equal pointers prove that both lists read one buffer.
  EXPECT_EQ(first->getSourceInfo(0).thumbnail.buffer, second->getSourceInfo(0).thumbnail.buffer);
  first->release();
  // Replaced while a list is out: the list keeps reading its own pictures.
  ec::SetScreenCaptureSources(std::vector<ec::SourceEntry>{});
  // The sources were replaced above and first is released, so this read works just because second
  // keeps the pictures alive.
  EXPECT_EQ(second->getSourceInfo(0).thumbnail.buffer[0], entry.thumbnail.bytes[0]);
  second->release();
}

}  // namespace
