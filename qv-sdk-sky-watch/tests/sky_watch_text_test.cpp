// The record's time text, the one masking form and the escaping of texts
// joined into the upload URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sky_watch_mask.h"
#include "stats_data.h"

using namespace qv_sky_watch;

TEST(SkyWatchText, TimeTextHasMillisecondsInThreeDigits) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  const int64_t seconds = static_cast<int64_t>(timegm(&t));
  EXPECT_EQ(FormatStatsTime(seconds * 1000 + 7), "2024-01-02 09:05:03.007");
  EXPECT_EQ(FormatStatsTime(seconds * 1000 + 999), "2024-01-02 09:05:03.999");
  EXPECT_EQ(FormatStatsTime(seconds * 1000).size(), 23u);
  // The next second, minute and day, and back: each call shows its own time.
  EXPECT_EQ(FormatStatsTime((seconds + 1) * 1000 + 42), "2024-01-02 09:05:04.042");
  EXPECT_EQ(FormatStatsTime((seconds + 57) * 1000), "2024-01-02 09:06:00.000");
  EXPECT_EQ(FormatStatsTime((seconds + 86400) * 1000 + 5), "2024-01-03 09:05:03.005");
  EXPECT_EQ(FormatStatsTime(seconds * 1000 + 8), "2024-01-02 09:05:03.008");
}

TEST(SkyWatchText, SessionIdIsMaskedInEventDescriptions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"x({"desc":"d","sessionId":"tok-123","srcip":"1.2.3.4"})x", R"x({"desc":"d","sessionId":"***(7)","srcip":"1.2.3.4"})x"},
      {R"x({"sessionId":""})x", R"x({"sessionId":""})x"},
      {R"x({"desc":"no id"})x", R"x({"desc":"no id"})x"},
      {R"x({"sessionId":12345})x", R"x({"sessionId":"***(5)"})x"},
      {"not json tok-123", "***(16)"},
      {"[\"tok\"]", "***(7)"},
      {"", ""},
  };
  // The number in a mark is the length of what it hides: tok-123 gives 7, and the bare number
  // 12345 becomes a text mark with 5. Input that is not a JSON object is masked whole, and an
  // empty value stays empty.
  for (const auto& c : cases) EXPECT_EQ(MaskSessionId(c.in), c.out) << c.in;
  EXPECT_EQ(MaskSecret("abc"), "***(3)");
  EXPECT_EQ(MaskSecret(""), "");
}

TEST(SkyWatchText, UrlPartsKeepTheUrlsStructure) {
  struct Case {
    const char* in;
    bool slash;
    const char* out;
  } cases[] = {
      {"plain-App_1.~", true, "plain-App_1.~"},
      {"a&b#c?d", true, "a%26b%23c%3Fd"},
      {"a/b", true, "a%2Fb"},
      {"a/b", false, "a/b"},
      {"100% sure", false, "100%25%20sure"},
      {"line\r\nbreak\x01\x7f", false, "line%0D%0Abreak%01%7F"},
      {"sig=+x", false, "sig=+x"},
      {"\xC3\xA9", true, "\xC3\xA9"},
  };
  // With slash true a '/' becomes %2F, with false it stays. Control bytes are escaped either way,
  // while the UTF-8 bytes of the last case pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeUrlPart(c.in, c.slash), c.out) << c.in;
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_TRUE(HasLineBreak("a\nb"));
  EXPECT_FALSE(HasLineBreak("a b"));
}
