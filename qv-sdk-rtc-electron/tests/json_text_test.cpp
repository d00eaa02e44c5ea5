/*
 * Table-driven checks of the JSON text writer and of the event payloads sent as JSON. Each case
 * dumps a value and compares the complete string, so the space after a colon or comma, the key
 * order and the escapes are all part of the contract. The EventJson tests pass small records to
 * the payload builders and compare the full result, which also fixes how fractional rates become
 * integers.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "event_json.h"

namespace lumora_addon {
namespace {

struct DumpCase {
  const char* name;
  JsonValue value;
  const char* expected;
};

TEST(JsonText, DumpsInJson11Form) {
  // JSON has no spelling for NaN or infinity, so both rows expect null. The uint32 row exceeds the
  // int32 maximum of 2147483647 and would come out negative if it were held as a signed 32-bit
  // number.
  const DumpCase cases[] = {
      {"null", JsonValue(), "null"},
      {"true", JsonValue(true), "true"},
      {"false", JsonValue(false), "false"},
      {"negative int", JsonValue(-42), "-42"},
      {"uint32 max", JsonValue(4294967295u), "4294967295"},
      {"double", JsonValue(0.5), "0.5"},
      {"nan", JsonValue(std::nan("")), "null"},
      {"infinity", JsonValue(std::numeric_limits<double>::infinity()), "null"},
      {"empty string", JsonValue(""), "\"\""},
      {"null text", JsonValue(static_cast<const char*>(nullptr)), "\"\""},
      {"empty array", JsonValue(JsonValue::Array{}), "[]"},
      {"empty object", JsonValue(JsonValue::Object{}), "{}"},
      {"array", JsonValue(JsonValue::Array{1, "a", true}), "[1, \"a\", true]"},
      {"keys sorted by byte", JsonValue(JsonValue::Object{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}}),
       "{\"B\": 2, \"a\": 3, \"b\": 1, \"\xc3\xa9\": 4}"},
      {"nested", JsonValue(JsonValue::Object{{"x", JsonValue::Array{JsonValue::Object{{"y", nullptr}}}}}),
       "{\"x\": [{\"y\": null}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Dump(), c.expected) << c.name;
}

TEST(JsonText, EscapesStringsLikeJson11) {
  const struct {
    // Held as std::string so that a row can carry a zero byte: built with an explicit length of 3,
    // "a\0b" keeps all its bytes, while a plain literal would end after the a.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\x7f", "\"\x7f\""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonValue(c.in).Dump(), c.out) << c.in;
}

TEST(JsonText, TruncatesRatesToDefinedIntegers) {
  // Casting NaN, infinity or 1e20 straight to int32_t is undefined in C++, so these rows fix the
  // result: NaN gives 0, values out of range clamp to the nearer limit, and the rest drop the
  // fraction towards zero, so -3.9 gives -3 and not -4.
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {12.9, 12},
      {0.75, 0},
      {-0.75, 0},
      {-3.9, -3},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min()},
      {1e20, std::numeric_limits<int32_t>::max()},
      {-1e20, std::numeric_limits<int32_t>::min()},
      {2147483647.5, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt32(c.in), c.out) << c.in;
}

TEST(EventJson, NetworkQuality) {
  EXPECT_EQ(NetworkQualityJson({"me", 1}, {}),
            "{\"localQuality\": {\"quality\": 1, \"userId\": \"me\"}, \"remoteQuality\": []}");
  // Remote entries keep their input order, and an empty user id is still written out.
  EXPECT_EQ(NetworkQualityJson({"a", 3}, {{"b", 2}, {"", 5}}),
            "{\"localQuality\": {\"quality\": 3, \"userId\": \"a\"}, \"remoteQuality\": "
            "[{\"quality\": 2, \"userId\": \"b\"}, {\"quality\": 5, \"userId\": \"\"}]}");
}

TEST(EventJson, SpeedTestRatesAreIntegers) {
  EXPECT_EQ(SpeedTestJson({"10.0.0.1", 2, 12.9f, 0.75f, 40}),
            "{\"downLostRate\": 0, \"ip\": \"10.0.0.1\", \"quality\": 2, \"rtt\": 40, \"upLostRate\": 12}");
  // NaN becomes 0 and infinity clamps to 2147483647, so the payload holds integers even for
  // undefined rates.
  EXPECT_EQ(SpeedTestJson({"", 0, std::nanf(""), std::numeric_limits<float>::infinity(), -1}),
            "{\"downLostRate\": 2147483647, \"ip\": \"\", \"quality\": 0, \"rtt\": -1, \"upLostRate\": 0}");
}

TEST(EventJson, VoiceVolumes) {
  EXPECT_EQ(VoiceVolumeJson({}), "[]");
  EXPECT_EQ(VoiceVolumeJson({{"u1", 10}, {"u\"2", 4294967295u}}),
            "[{\"userId\": \"u1\", \"volume\": 10}, {\"userId\": \"u\\\"2\", \"volume\": 4294967295}]");
}

}  // namespace
}  // namespace lumora_addon
