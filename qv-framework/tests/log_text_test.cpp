// Peer text made safe for a log line, and texts bounded in size.
#include "utils/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv_framework {
namespace {

TEST(LogText, PeerTextEscapesAndBounds) {
  // The bound counts bytes of the input, not of the escaped output: five newlines with a bound of
  // 2 give two escapes and then the full length, 5.
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"10.0.0.1", 512, "10.0.0.1"},
      {"a\r\n[forged] line", 512, "a\\r\\n[forged] line"},
      {std::string("t\tb\x01\x7f", 5), 512, "t\\tb\\x01\\x7f"},
      {std::string("nul\0x", 5), 512, "nul\\x00x"},
      {"back\\slash and \"quotes\" kept", 512, "back\\slash and \"quotes\" kept"},
      {"0123456789", 4, "0123...(10 bytes)"},
      {"\n\n\n\n\n", 2, "\\n\\n...(5 bytes)"},
      {"", 512, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerText(c.in, c.max), c.out) << c.in;
  // One byte over the default bound is enough to cut the text.
  EXPECT_EQ(PeerText(std::string(kLogPeerTextMax + 1, 'B')),
            std::string(kLogPeerTextMax, 'B') + "...(" + std::to_string(kLogPeerTextMax + 1) + " bytes)");
}

TEST(LogText, BoundedTextKeepsShortTextsAsTheyAre) {
  // Four bytes with a bound of 4 are not cut, and the line break stays raw, unlike in PeerText.
  EXPECT_EQ(BoundedText("a\r\nb", 4), "a\r\nb");
  EXPECT_EQ(BoundedText("abcdef", 3), "abc...(6 bytes)");
  EXPECT_EQ(BoundedText("", 0), "");
}

}  // namespace
}  // namespace qv_framework
