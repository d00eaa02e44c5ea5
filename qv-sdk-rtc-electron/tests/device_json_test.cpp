/*
 * Compares the JSON text made from device lists and single devices with exact expected strings.
 * The fakes stand in for engine objects: they can return null names and ids, change their count
 * between reads, and record calls and releases. That lets the tests check the order of the calls
 * and that each object handed over is released once, as well as the text.
 */
#include "device_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumora_addon {
namespace {

using Text = std::optional<std::string>;

// The pointer belongs to the optional's string, so it is valid only while the fake holding it
// lives unchanged.
const char* Ptr(const Text& t) { return t ? t->c_str() : nullptr; }

// A collection whose getCount answers follow a plan and which notes every call.
class FakeCollection : public LumoraRTC::ILumoraDeviceCollection {
 public:
  FakeCollection(std::vector<std::pair<Text, Text>> devices, std::vector<uint32_t> counts = {})
      : devices_(std::move(devices)), counts_(std::move(counts)) {}
  uint32_t getCount() override {
    log.push_back("count");
    if (counts_.empty()) return static_cast<uint32_t>(devices_.size());
    // Once the plan runs out its last count is repeated, so a plan only has to list the answers up
    // to the last change.
    return counts_[std::min(count_reads_++, counts_.size() - 1)];
  }
  const char* getDeviceName(uint32_t i) override {
    log.push_back("name");
    return i < devices_.size() ? Ptr(devices_[i].first) : nullptr;
  }
  const char* getDeviceId(uint32_t i) override {
    log.push_back("id");
    // Past the end the fake answers null, as it does for a missing id, and the JSON must show both
    // as empty text.
    return i < devices_.size() ? Ptr(devices_[i].second) : nullptr;
  }
  void release() override { log.push_back("release"); }
  std::vector<std::string> log;

 private:
  std::vector<std::pair<Text, Text>> devices_;
  std::vector<uint32_t> counts_;
  size_t count_reads_ = 0;
};

class FakeInfo : public LumoraRTC::ILumoraDeviceInfo {
 public:
  FakeInfo(Text name, Text id) : name_(std::move(name)), id_(std::move(id)) {}
  const char* getDeviceName() override { return Ptr(name_); }
  const char* getDeviceId() override { return Ptr(id_); }
  void release() override { ++releases; }
  int releases = 0;

 private:
  Text name_, id_;
};

TEST(DeviceJson, ListsInJson11Form) {
  // The expected texts fix the layout: a space after each colon and comma, and deviceId before
  // deviceName. In the escapes case control characters and U+2028 are written as escapes, while
  // the slash and the UTF-8 bytes of the accented letter stay as they are. Counts {2, 3, 3, 1} let
  // indexes 0, 1 and 2 through and stop at 3, so the third element, past both entries, is empty.
  struct Case {
    const char* name;
    std::vector<std::pair<Text, Text>> devices;
    std::vector<uint32_t> counts;
    const char* expected;
  } cases[] = {
      {"empty", {}, {}, "[]"},
      {"two in engine order", {{"Cam B", "id-b"}, {"Cam A", "id-a"}}, {},
       "[{\"deviceId\": \"id-b\", \"deviceName\": \"Cam B\"}, {\"deviceId\": \"id-a\", \"deviceName\": \"Cam A\"}]"},
      {"null name and id", {{std::nullopt, "x"}, {"y", std::nullopt}}, {},
       "[{\"deviceId\": \"x\", \"deviceName\": \"\"}, {\"deviceId\": \"\", \"deviceName\": \"y\"}]"},
      {"escapes", {{std::string("q\"b\\s/\x01\n\t\x1f\xe2\x80\xa8\xc3\xa9"), "i"}}, {},
       "[{\"deviceId\": \"i\", \"deviceName\": \"q\\\"b\\\\s/\\u0001\\n\\t\\u001f\\u2028\xc3\xa9\"}]"},
      // The count grows past the entries and shrinks back: every element read is listed, no holes.
      {"count changes between reads", {{"a", "1"}, {"b", "2"}}, {2, 3, 3, 1},
       "[{\"deviceId\": \"1\", \"deviceName\": \"a\"}, {\"deviceId\": \"2\", \"deviceName\": \"b\"}, "
       "{\"deviceId\": \"\", \"deviceName\": \"\"}]"},
  };
  for (auto& c : cases) {
    FakeCollection list(c.devices, c.counts);
    EXPECT_EQ(DeviceListJson(&list), c.expected) << c.name;
    // An assertion, because calling back() on an empty log would be undefined.
    ASSERT_FALSE(list.log.empty());
    EXPECT_EQ(list.log.back(), "release") << c.name;
    EXPECT_EQ(std::count(list.log.begin(), list.log.end(), "release"), 1) << c.name;
  }
}

TEST(DeviceJson, CountIsAskedAgainAfterEveryElement) {
  FakeCollection list(std::vector<std::pair<Text, Text>>{{"a", "1"}, {"b", "2"}});
  DeviceListJson(&list);
  // Two devices mean three counts, the last one ending the loop. Name is read before id although
  // the JSON lists the id first, and release comes after the final count.
  EXPECT_EQ(list.log, (std::vector<std::string>{"count", "name", "id", "count", "name", "id", "count", "release"}));
}

TEST(DeviceJson, ACountThatNeverStopsGrowingIsCut) {
  // Each answer is above the index about to be read, and the last one then repeats, so the count
  // never ends the loop. Only the limit can, which is why the number of name calls must equal
  // kMaxDeviceListElements.
  FakeCollection list(std::vector<std::pair<Text, Text>>{}, {1, 2, 3, 4, 5, 0xffffffffu});
  const std::string text = DeviceListJson(&list);
  EXPECT_EQ(std::count(list.log.begin(), list.log.end(), "name"), kMaxDeviceListElements);
  EXPECT_EQ(list.log.back(), "release");
}

TEST(DeviceJson, OneDevice) {
  FakeInfo info("Mic \"1\"", std::nullopt);
  EXPECT_EQ(DeviceInfoJson(&info), "{\"deviceId\": \"\", \"deviceName\": \"Mic \\\"1\\\"\"}");
  // DeviceInfoJson takes over the release, so a caller must not release the object again.
  EXPECT_EQ(info.releases, 1);
  // The two-pointer form accepts null for either text and still writes both keys.
  EXPECT_EQ(DeviceJson(nullptr, nullptr), "{\"deviceId\": \"\", \"deviceName\": \"\"}");
}

}  // namespace
}  // namespace lumora_addon
