// The stand-in engine records calls faithfully and answers as configured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"

namespace ec = qv_engine_control;
using LumoraRTC::ILumoraRTCCloud;

namespace {

// Calls the engine as an application would, then reads the recorded calls back and compares names,
// arguments and order. It also sets answers through the control functions and checks that the
// engine returns them, including null lists and null texts. SetUp clears the record after fetching
// the instance, so a test's own first call is the first entry and has sequence number 1. Lists and
// devices obtained from the engine are released by the test that asked for them.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ec::Reset();
    engine_ = ILumoraRTCCloud::getLumoraRTCShareInstance();
    ec::ClearCalls();
  }
  void TearDown() override {
    ILumoraRTCCloud::destroyLumoraRTCShareInstance();
    ec::Reset();
  }

  // Returns a copy of the newest recorded call. With an empty record it marks the test as failed
  // and returns a default call, because back() on an empty vector is undefined.
  ec::RecordedCall Last() {
    auto calls = ec::Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? ec::RecordedCall() : calls.back();
  }

  ILumoraRTCCloud* engine_ = nullptr;
};

TEST_F(RecorderTest, TextsAreCopiedAndNullStaysApartFromEmpty) {
  char buffer[] = "room-1";
  engine_->setENV(buffer);
  std::strcpy(buffer, "XXXXX");  // the record must not follow the caller's buffer
  engine_->setENV("");
  engine_->setENV(nullptr);
  // Bytes outside ASCII must come back from the record unchanged.
  engine_->setBackgroundOperation(2, "\xE4\xBD\xA0\xE5\xA5\xBD.png");

  auto calls = ec::Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "setENV");
  EXPECT_EQ(calls[0].args[0].kind, ec::Value::Kind::Text);
  EXPECT_EQ(calls[0].args[0].text, "room-1");
  EXPECT_EQ(calls[1].args[0].kind, ec::Value::Kind::Text);
  EXPECT_EQ(calls[1].args[0].text, "");
  EXPECT_TRUE(calls[2].args[0].IsNull());
  EXPECT_EQ(calls[3].args[1].text, "\xE4\xBD\xA0\xE5\xA5\xBD.png");
  EXPECT_EQ(calls[0].seq, 1u);
  EXPECT_EQ(calls[3].seq, 4u);
}

TEST_F(RecorderTest, RecordsAreRecordedFieldByField) {
  LumoraRTC::EnterRoomParams room;
  room.sdkAppId = "app";
  room.userId = "u1";
  room.roomId = "r9";
  engine_->enterRoom(&room, 0);
  // Kept in a local because rec below is a reference into its arguments. Taken straight from
  // Last(), the reference would dangle once the statement ended.
  auto call = Last();
  ASSERT_EQ(call.name, "enterRoom");
  const ec::Value& rec = call.args[0];
  ASSERT_EQ(rec.kind, ec::Value::Kind::Record);
  // Fields that the caller left alone are recorded too: userSig as null, role as 1 and timeoutSec
  // as 20.
  ASSERT_EQ(rec.names.size(), 12u);
  EXPECT_EQ(rec.Field("sdkAppId")->text, "app");
  EXPECT_TRUE(rec.Field("userSig")->IsNull());
  EXPECT_EQ(rec.Field("role")->integer, 1);
  EXPECT_EQ(rec.Field("timeoutSec")->integer, 20);
  EXPECT_EQ(rec.Field("enableDebug")->boolean, false);

  engine_->enableSmallVideoStream(true, nullptr);
  // A null struct pointer is recorded as a null value, so it stays apart from a record full of
  // defaults.
  EXPECT_TRUE(Last().args[1].IsNull());

  LumoraRTC::VideoEncoderParams enc;
  enc.videoFps = 4294967295u;
  engine_->setVideoEncoderParam(&enc);
  auto enc_call = Last();
  const ec::Value& e = enc_call.args[0];
  EXPECT_EQ(e.Field("videoResolution")->integer, 108);
  // Unsigned fields have a kind of their own, so the largest 32-bit value reads back as 4294967295
  // and not as -1.
  EXPECT_EQ(e.Field("videoFps")->kind, ec::Value::Kind::UInt);
  EXPECT_EQ(e.Field("videoFps")->unsigned_integer, 4294967295u);

  engine_->setThinFaceLevel(std::nanf(""));
  // NaN is unequal even to itself, so isnan is needed here. The 0.5 below has an exact binary
  // form, so plain equality works after widening to double.
  EXPECT_TRUE(std::isnan(Last().args[0].number));
  engine_->setThinFaceLevel(0.5f);
  EXPECT_EQ(Last().args[0].number, 0.5);

  LumoraRTC::SpeedTestParams speed;
  speed.platform = "win";
  speed.expectedDownBandwidth = -7;
  engine_->startSpeedTest(speed);
  auto speed_call = Last();
  EXPECT_EQ(speed_call.args[0].Field("platform")->text, "win");
  EXPECT_EQ(speed_call.args[0].Field("expectedDownBandwidth")->integer, -7);

  LumoraRTC::ScreenCaptureSourceInfo source;
  source.id = 5;
  LumoraRTC::LumoraRect rect{10, 20, 310, 220};
  LumoraRTC::ScreenCaptureProperties props;
  engine_->selectScreenCaptureTarget(source, rect, props);
  auto sel = Last();
  EXPECT_EQ(sel.args[0].Field("type")->integer, -1);
  EXPECT_EQ(sel.args[1].Field("right")->integer, 310);
  EXPECT_EQ(sel.args[2].Field("enableCaptureChildWindow")->boolean, true);
}

TEST_F(RecorderTest, StaticsAndLifecycle) {
  EXPECT_EQ(ILumoraRTCCloud::getLumoraRTCShareInstance(), engine_);
  // Taken while the first instance is alive, because its generation is needed at the end to check
  // the number of the second one.
  auto before = ec::Status();
  EXPECT_TRUE(before.instance_alive);
  ILumoraRTCCloud::setLogLevel(LumoraRTC::LumoraRTCLogLevelNone);
  ILumoraRTCCloud::setLogDirPath(nullptr);
  ILumoraRTCCloud::setConsoleEnabled(true);
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();
  EXPECT_FALSE(ec::Status().instance_alive);
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();  // a second one is harmless
  // The old pointer is dead after the destroy, so engine_ must be fetched again before exitRoom.
  // TearDown then destroys this second instance.
  engine_ = ILumoraRTCCloud::getLumoraRTCShareInstance();
  engine_->exitRoom();

  auto calls = ec::Calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  // The second destroy finds no instance but is recorded all the same, which is why its name
  // appears twice in a row.
  std::vector<std::string> expected = {
      "getLumoraRTCShareInstance", "setLogLevel", "setLogDirPath", "setConsoleEnabled",
      "destroyLumoraRTCShareInstance", "destroyLumoraRTCShareInstance",
      "getLumoraRTCShareInstance", "exitRoom"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(calls[1].args[0].integer, 6);
  EXPECT_TRUE(calls[2].args[0].IsNull());
  EXPECT_EQ(calls[0].instance, 0u);  // statics
  // Calls on an object carry the generation of their instance, and a new instance raises it by
  // one. Static calls carry 0 instead.
  EXPECT_EQ(calls.back().instance, before.generation + 1);
}

TEST_F(RecorderTest, ConfiguredAnswers) {
  EXPECT_STREQ(ILumoraRTCCloud::getSDKVersion(), "9.4.0.1");
  EXPECT_EQ(ec::SetReturn("getSDKVersion", ec::Value::Null()), ec::kOk);
  EXPECT_EQ(ILumoraRTCCloud::getSDKVersion(), nullptr);
  EXPECT_EQ(ec::SetReturn("checkMatrixSupport", ec::Value::Bool(false)), ec::kOk);
  EXPECT_FALSE(engine_->checkMatrixSupport());
  EXPECT_EQ(ec::SetReturn("startMicDeviceTest", ec::Value::Int(-3)), ec::kOk);
  EXPECT_EQ(engine_->getDeviceManager()->startMicDeviceTest(200, true), -3);
  EXPECT_EQ(ec::SetReturn("noSuchOperation", ec::Value::Int(1)), ec::kErrUnknownCallback);
  // The value's kind must fit the operation's return type: an integer is refused for a bool even
  // though C++ itself would convert it.
  EXPECT_EQ(ec::SetReturn("checkMatrixSupport", ec::Value::Int(1)), ec::kErrBadArgument);

  // Puts the default answers back while the instance lives on, so engine_ can still be used below.
  ec::Reset();
  EXPECT_STREQ(ILumoraRTCCloud::getSDKVersion(), "9.4.0.1");
  EXPECT_TRUE(engine_->checkMatrixSupport());
}

TEST_F(RecorderTest, DeviceCollectionsAreReadAndReleasedThroughTheRecord) {
  auto* dm = engine_->getDeviceManager();
  EXPECT_EQ(dm->getCurrentDevice(1), nullptr);  // default: no current device
  auto* empty = dm->getDevicesList(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->getCount(), 0u);
  empty->release();

  // A missing name is configured as nullopt and read back as a null pointer, while the id of the
  // same entry still answers.
  ec::SetDeviceList(2, std::vector<ec::DeviceEntry>{{std::string("Speakers"), std::string("s1")},
                                                    {std::nullopt, std::string("s2")}});
  // nullopt in place of a vector makes the whole list null. That differs from the unconfigured
  // list above, which exists and has a count of 0.
  ec::SetDeviceList(1, std::nullopt);
  EXPECT_EQ(dm->getDevicesList(1), nullptr);
  auto* list = dm->getDevicesList(2);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->getCount(), 2u);
  EXPECT_STREQ(list->getDeviceName(0), "Speakers");
  EXPECT_EQ(list->getDeviceName(1), nullptr);
  EXPECT_STREQ(list->getDeviceId(1), "s2");
  EXPECT_EQ(list->getDeviceId(7), nullptr);
  // Just list is out at this point, since empty was released and the null answer never became an
  // object. The release below brings the number back to 0.
  EXPECT_EQ(ec::Status().outstanding_lists, 1u);
  list->release();
  EXPECT_EQ(ec::Status().outstanding_lists, 0u);

  ec::SetCurrentDevice(0, ec::DeviceEntry{std::string("Cam"), std::nullopt});
  auto* current = dm->getCurrentDevice(0);
  ASSERT_NE(current, nullptr);
  EXPECT_STREQ(current->getDeviceName(), "Cam");
  EXPECT_EQ(current->getDeviceId(), nullptr);
  current->release();

  int releases = 0;
  for (const auto& c : ec::Calls()) {
    if (c.name.find("::release") != std::string::npos) ++releases;
  }
  // The three are empty, list and current. Releases are found by the suffix in the recorded name,
  // which covers both list and single device objects.
  EXPECT_EQ(releases, 3);
}

TEST_F(RecorderTest, ScreenCaptureSourcesKeepTheirRecords) {
  ec::SourceEntry source;
  source.type = 1;
  source.id = 42;
  source.name = "Screen 1";
  source.thumbnail.bytes = {0, 0, 255, 255};
  source.thumbnail.width = 1;
  source.thumbnail.height = 1;
  source.icon.length = 0;
  ec::SetScreenCaptureSources(std::vector<ec::SourceEntry>{source});

  auto* list = engine_->getScreenCaptureSources({160, 90}, {32, 32});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->getCount(), 1u);
  auto a = list->getSourceInfo(0);
  auto b = list->getSourceInfo(0);
  // Two reads of one entry return the same buffer address, so the struct carries a pointer into
  // the list's data and that pointer should be used before release.
  EXPECT_EQ(a.thumbnail.buffer, b.thumbnail.buffer);
  EXPECT_EQ(a.id, 42);
  EXPECT_STREQ(a.name, "Screen 1");
  // The test never sets a thumbnail length, so the 4 comes from the number of bytes given, one
  // pixel of four bytes.
  ASSERT_EQ(a.thumbnail.length, 4);
  EXPECT_EQ(a.thumbnail.buffer[2], 255);
  EXPECT_EQ(a.icon.length, 0);
  // The list has one entry, so index 3 gives a default record of type -1 instead of failing.
  EXPECT_EQ(list->getSourceInfo(3).type, -1);
  list->release();

  auto calls = ec::Calls();
  EXPECT_EQ(calls[0].name, "getScreenCaptureSources");
  EXPECT_EQ(calls[0].args[0].Field("cx")->integer, 160);
  EXPECT_EQ(calls[0].args[1].Field("cy")->integer, 32);

  // With nullopt there is no list object at all, so there is nothing to release.
  ec::SetScreenCaptureSources(std::nullopt);
  EXPECT_EQ(engine_->getScreenCaptureSources({1, 1}, {1, 1}), nullptr);
}

}  // namespace
