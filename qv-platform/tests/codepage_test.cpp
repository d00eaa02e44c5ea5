/*
 * Checks conversion between byte strings and wide strings in the UTF-8, ANSI and OEM code pages.
 * The tests select charsets and strict mode through process-wide settings, which the fixture puts
 * back after each test. They cover round trips, input that ends early at a zero, unknown charsets,
 * replacement against strict failure, and long input.
 */
#include "qv/platform/codepage.h"

#include <gtest/gtest.h>

namespace {

using qv::platform::CodePage;
using qv::platform::ConvertStatus;

// Restores the process-wide settings after each test.
class CodePageTest : public ::testing::Test {
 protected:
  // Without this, a charset or strict mode set by one test would change the results of the tests
  // after it.
  void TearDown() override {
    qv::platform::SetAnsiCodePage("");
    qv::platform::SetOemCodePage("");
    qv::platform::SetStrictConversion(false);
  }
};

// The settings take their first values from the environment, so this expects the code page
// variables to be unset.
TEST_F(CodePageTest, DefaultsToUtf8) {
  EXPECT_EQ(qv::platform::GetAnsiCodePage(), "UTF-8");
  EXPECT_EQ(qv::platform::GetOemCodePage(), "UTF-8");
  EXPECT_FALSE(qv::platform::GetStrictConversion());
  std::wstring wide;
  // C3 A9 carries the bits 00011 and 101001, which join to 0xE9.
  ASSERT_EQ(qv::platform::ToWide(CodePage::kAnsi, "\xC3\xA9", wide), ConvertStatus::kOk);
  EXPECT_EQ(wide, std::wstring(1, wchar_t{0xE9}));
}

// One conversion checked in both directions: bytes must become wide, and wide must become exactly
// bytes again. The astral case expects a single element for U+1F600, so it relies on a 32-bit
// wchar_t.
struct RoundTrip {
  const char* name;
  CodePage page;
  const char* charset;
  std::string bytes;
  std::wstring wide;
};

TEST_F(CodePageTest, ConvertsBothWaysInEachCodePage) {
  const RoundTrip cases[] = {
      {"utf8 ascii", CodePage::kUtf8, "", "abc", L"abc"},
      {"utf8 two-byte", CodePage::kUtf8, "", "\xC3\xA9", std::wstring(1, wchar_t{0xE9})},
      {"utf8 astral", CodePage::kUtf8, "", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t{0x1F600})},
      {"ansi cp1252", CodePage::kAnsi, "CP1252", "caf\xE9", std::wstring(L"caf") + wchar_t{0xE9}},
      {"oem cp437", CodePage::kOem, "CP437", "\x82", std::wstring(1, wchar_t{0xE9})},
      {"oem cp866", CodePage::kOem, "CP866", "\x80", std::wstring(1, wchar_t{0x0410})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the page under test gets the charset of its case, so a conversion that read the other
    // setting would show up.
    qv::platform::SetAnsiCodePage(c.page == CodePage::kAnsi ? c.charset : "");
    qv::platform::SetOemCodePage(c.page == CodePage::kOem ? c.charset : "");
    std::wstring wide;
    ASSERT_EQ(qv::platform::ToWide(c.page, c.bytes, wide), ConvertStatus::kOk);
    EXPECT_EQ(wide, c.wide);
    std::string bytes;
    ASSERT_EQ(qv::platform::FromWide(c.page, c.wide, bytes), ConvertStatus::kOk);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(CodePageTest, ReadsInputUpToFirstZero) {
  std::wstring wide;
  // The explicit length 5 keeps the zero and "cd" in the string; a plain literal would already end
  // at "ab" and prove nothing.
  ASSERT_EQ(qv::platform::ToWide(CodePage::kUtf8, std::string("ab\0cd", 5), wide), ConvertStatus::kOk);
  EXPECT_EQ(wide, L"ab");
  std::string bytes;
  ASSERT_EQ(qv::platform::FromWide(CodePage::kUtf8, std::wstring(L"xy\0z", 4), bytes), ConvertStatus::kOk);
  EXPECT_EQ(bytes, "xy");
}

TEST_F(CodePageTest, EmptyInputGivesEmptyResultEvenWithUnknownCharset) {
  qv::platform::SetAnsiCodePage("NO-SUCH-CHARSET");
  // Starts with old text to show that the call clears its output.
  std::wstring wide = L"old";
  EXPECT_EQ(qv::platform::ToWide(CodePage::kAnsi, "", wide), ConvertStatus::kOk);
  EXPECT_TRUE(wide.empty());
}

TEST_F(CodePageTest, UnknownCharsetFails) {
  qv::platform::SetOemCodePage("NO-SUCH-CHARSET");
  // A failed conversion must clear the output too, not leave the old text.
  std::string bytes = "old";
  EXPECT_EQ(qv::platform::FromWide(CodePage::kOem, L"a", bytes), ConvertStatus::kFailed);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(CodePageTest, InvalidInputIsReplacedByDefault) {
  std::wstring wide;
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  ASSERT_EQ(qv::platform::ToWide(CodePage::kUtf8, "a\xFF" "b", wide), ConvertStatus::kOk);
  EXPECT_EQ(wide, std::wstring(L"a") + wchar_t{0xFFFD} + L"b");
  // Cut-off sequence at the end.
  ASSERT_EQ(qv::platform::ToWide(CodePage::kUtf8, "a\xC3", wide), ConvertStatus::kOk);
  EXPECT_EQ(wide, std::wstring(L"a") + wchar_t{0xFFFD});

  qv::platform::SetOemCodePage("CP437");
  std::string bytes;
  // CP437 has no U+4E2D, so '?' stands in for it and the neighbours stay.
  ASSERT_EQ(qv::platform::FromWide(CodePage::kOem, std::wstring(L"a") + wchar_t{0x4E2D} + L"b", bytes),
            ConvertStatus::kOk);
  EXPECT_EQ(bytes, "a?b");
  // Not a code point at all: replaced in UTF-8 too.
  ASSERT_EQ(qv::platform::FromWide(CodePage::kUtf8, std::wstring(L"a") + wchar_t{0x110000}, bytes),
            ConvertStatus::kOk);
  EXPECT_EQ(bytes, "a\xEF\xBF\xBD");
}

TEST_F(CodePageTest, StrictModeReportsNoMapping) {
  qv::platform::SetStrictConversion(true);
  std::wstring wide;
  // The valid 'a' before the bad byte is dropped as well: strict failure leaves no partial result.
  EXPECT_EQ(qv::platform::ToWide(CodePage::kUtf8, "a\xFF", wide), ConvertStatus::kNoMapping);
  EXPECT_TRUE(wide.empty());
  qv::platform::SetOemCodePage("CP437");
  std::string bytes;
  EXPECT_EQ(qv::platform::FromWide(CodePage::kOem, std::wstring(1, wchar_t{0x4E2D}), bytes),
            ConvertStatus::kNoMapping);
  // 0xD800 is a surrogate, which has no valid UTF-8 form although it lies below 0x10FFFF.
  EXPECT_EQ(qv::platform::FromWide(CodePage::kUtf8, std::wstring(1, wchar_t{0xD800}), bytes),
            ConvertStatus::kNoMapping);
}

TEST_F(CodePageTest, LongInputCrossesConverterChunks) {
  std::string text;
  // Makes 40000 bytes for 20000 characters, so a character lost or split at a chunk border would
  // change the size or the text.
  for (int i = 0; i < 20000; ++i) text += "\xC3\xA9";
  std::wstring wide;
  ASSERT_EQ(qv::platform::ToWide(CodePage::kUtf8, text, wide), ConvertStatus::kOk);
  EXPECT_EQ(wide.size(), 20000u);
  std::string back;
  ASSERT_EQ(qv::platform::FromWide(CodePage::kUtf8, wide, back), ConvertStatus::kOk);
  EXPECT_EQ(back, text);
}

}  // namespace
