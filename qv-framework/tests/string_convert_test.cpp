/*
 * Tests conversion between UTF-8, wide, ANSI and OEM text, along with trace ids, null strings and
 * socket addresses. The conversion tests choose code pages and strictness through qv::platform,
 * call a converter and compare exact bytes or exception texts. Those settings stay in force
 * between calls, so the fixture resets them after each of its tests. The address tests preset
 * their output variables to show which inputs leave them untouched.
 */
#include "utils/string_convert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "qv/platform/codepage.h"

namespace {

class StringConvertTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so a code page or strict mode set by one test can't change
  // the results of the next.
  void TearDown() override {
    qv::platform::SetAnsiCodePage("");
    qv::platform::SetOemCodePage("");
    qv::platform::SetStrictConversion(false);
  }
};

// U+00E9, built from its number so that the test doesn't depend on the source file's encoding. In
// UTF-8 it is C3 A9: 3 * 64 + 41 = 233 = 0xE9.
const std::wstring kEacute(1, wchar_t{0xE9});

TEST_F(StringConvertTest, ConversionTable) {
  EXPECT_EQ(qv_framework::Utf8ToWide("\xC3\xA9"), kEacute);
  EXPECT_EQ(qv_framework::Utf8ToWide(""), L"");
  EXPECT_EQ(qv_framework::WideToUtf8(kEacute), "\xC3\xA9");
  EXPECT_EQ(qv_framework::WideToUtf8(L""), "");
  EXPECT_EQ(qv_framework::AnsiToWide("abc"), L"abc");
  EXPECT_EQ(qv_framework::AnsiToUtf8("\xC3\xA9"), "\xC3\xA9");  // ANSI is UTF-8 by default
  EXPECT_EQ(qv_framework::Utf8ToOem("D:/logs/\xC3\xA9.log"), "D:/logs/\xC3\xA9.log");
  // The length 3 is given so that the string really holds the zero byte and the b. The converter
  // stops at that zero and returns just the a.
  EXPECT_EQ(qv_framework::Utf8ToWide(std::string("a\0b", 3)), L"a");
}

TEST_F(StringConvertTest, CodePageSettingsApply) {
  qv::platform::SetAnsiCodePage("CP1252");
  qv::platform::SetOemCodePage("CP437");
  // The same character is the single byte E9 in CP1252 and 82 in CP437, so a converter using the
  // wrong page would fail here.
  EXPECT_EQ(qv_framework::AnsiToWide("\xE9"), kEacute);
  EXPECT_EQ(qv_framework::AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(qv_framework::WideToOem(kEacute), "\x82");
  EXPECT_EQ(qv_framework::Utf8ToOem("\xC3\xA9"), "\x82");
}

TEST_F(StringConvertTest, InvalidInputIsReplacedByDefault) {
  // Outside strict mode a bad UTF-8 byte becomes the replacement character U+FFFD instead of an
  // exception.
  EXPECT_EQ(qv_framework::Utf8ToWide("\xFF"), std::wstring(1, wchar_t{0xFFFD}));
  qv::platform::SetOemCodePage("CP437");
  // CP437 has no such character, so the OEM direction falls back to a question mark.
  EXPECT_EQ(qv_framework::WideToOem(std::wstring(1, wchar_t{0x4E2D})), "?");
}

// Runs fn and compares the whole exception text. Returning normally counts as a failure, and
// ADD_FAILURE lets the caller's loop go on with its next case.
void ExpectThrowText(const std::function<void()>& fn, const char* text) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST_F(StringConvertTest, ExactExceptionTexts) {
  struct Case {
    const char* name;
    bool strict;
    const char* ansi;
    const char* oem;
    std::function<void()> fn;
    const char* text;
  };
  // Strict rows cover malformed input: a byte that can't occur in UTF-8, a three-byte sequence cut
  // after two, a lone surrogate, and a byte or character the code page lacks. Rows with an unknown
  // page have strict off, because an unusable page must throw in either mode. Texts are compared
  // character by character, so rewording a message in the converter needs the same change here.
  const Case cases[] = {
      {"utf8 invalid strict", true, "", "", [] { qv_framework::Utf8ToWide("a\xFF"); }, "Invalid UTF-8 sequence."},
      {"utf8 cut off strict", true, "", "", [] { qv_framework::Utf8ToWide("a\xE4\xB8"); }, "Invalid UTF-8 sequence."},
      {"ansi invalid strict", true, "", "", [] { qv_framework::AnsiToWide("\xC3"); }, "Invalid ACSII sequence."},
      {"ansi unknown page", false, "NO-SUCH-CHARSET", "", [] { qv_framework::AnsiToWide("a"); },
       "Error in conversion."},
      {"wide to utf8 invalid strict", true, "", "",
       [] { qv_framework::WideToUtf8(std::wstring(1, wchar_t{0xD800})); }, "Error in conversion."},
      {"wide to oem unmappable strict", true, "", "CP437",
       [] { qv_framework::WideToOem(std::wstring(1, wchar_t{0x4E2D})); }, "Invalid UNICODE sequence."},
      {"oem unknown page", false, "", "NO-SUCH-CHARSET", [] { qv_framework::WideToOem(L"a"); },
       "Error in conversion."},
      {"utf8 to oem unknown page", false, "", "NO-SUCH-CHARSET", [] { qv_framework::Utf8ToOem("a"); },
       "Error in conversion."},
      {"ansi to utf8 invalid strict", true, "CP1252", "", [] { qv_framework::AnsiToUtf8("\x81"); },
       "Invalid ACSII sequence."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are assigned for every row, so no row inherits them from the one before.
    qv::platform::SetStrictConversion(c.strict);
    qv::platform::SetAnsiCodePage(c.ansi);
    qv::platform::SetOemCodePage(c.oem);
    ExpectThrowText(c.fn, c.text);
  }
}

TEST_F(StringConvertTest, ErrorsAreStandardExceptions) {
  qv::platform::SetOemCodePage("NO-SUCH-CHARSET");
  // Both checks catch the same call, so a handler for std::runtime_error also receives a
  // ConvertError.
  EXPECT_THROW(qv_framework::WideToOem(L"x"), std::runtime_error);
  EXPECT_THROW(qv_framework::WideToOem(L"x"), qv_framework::ConvertError);
}

TEST(TraceIdTest, FormatAndUniqueness) {
  const std::regex form("^[0-9A-F]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = qv_framework::CreateTraceId();
    // ASSERT ends the test on a malformed id, which also keeps the index 12 below within the
    // string.
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // Version-4 GUID: the third group starts with 4.
    EXPECT_EQ(id[12], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(TraceIdTest, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  // Each thread fills its own list and the outer vector isn't resized meanwhile, so no lock is
  // needed.
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(qv_framework::CreateTraceId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 4 threads times 1000 ids; a duplicate within or between threads would make the set smaller.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(NullToEmptyTest, Table) {
  EXPECT_STREQ(qv_framework::NullToEmpty(nullptr), "");
  const char* text = "abc";
  // Compares addresses, not characters: a non-null pointer must come back unchanged.
  EXPECT_EQ(qv_framework::NullToEmpty(text), text);
}

TEST(AddrToStringTest, Ipv4AndOthers) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Stored in network byte order; AddrToString has to return it in host order, as 443.
  v4.sin_port = htons(443);
  ::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  std::string text = "old";
  uint32_t port = 0;
  qv_framework::AddrToString(reinterpret_cast<sockaddr*>(&v4), text, port);
  EXPECT_EQ(text, "10.1.2.3");
  EXPECT_EQ(port, 443u);

  sockaddr other{};
  // For a family that isn't an IP one, and for a null address, the old text and port must remain.
  other.sa_family = AF_UNIX;
  text = "old";
  port = 9;
  qv_framework::AddrToString(&other, text, port);
  EXPECT_EQ(text, "old");
  EXPECT_EQ(port, 9u);
  qv_framework::AddrToString(nullptr, text, port);
  EXPECT_EQ(text, "old");
}

TEST(GetPeerAddressTest, UnconnectedSocketLeavesEverything) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string text = "old";
  uint32_t port = 5, family = 7;
  // The socket has no peer, so the lookup fails and none of the three outputs may be written.
  qv_framework::GetPeerAddress(fd, text, port, &family);
  EXPECT_EQ(text, "old");
  EXPECT_EQ(port, 5u);
  EXPECT_EQ(family, 7u);
  // The family output is optional, and null must be accepted.
  qv_framework::GetPeerAddress(fd, text, port, nullptr);
  ::close(fd);
}

}  // namespace
