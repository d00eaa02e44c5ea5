#include "common/mask.h"

#include <gtest/gtest.h>

namespace qv_transport_sdk {
namespace {

TEST(Mask, SecretsShowOnlyTheirLength) {
  EXPECT_EQ("***(6)", MaskSecret("secret"));
  EXPECT_EQ("", MaskSecret(""));
  const char bytes[] = {0x02, 0x00, 0x00};
  EXPECT_EQ("***(3)", MaskBytes(bytes, sizeof bytes));
  EXPECT_EQ("", MaskBytes(nullptr, 4));
}

TEST(Mask, JsonMembers) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"j({"appId":"a1","sig":"abcdef","auth":"xyz","userId":"u"})j",
       R"j({"appId":"a1","auth":"***(3)","sig":"***(6)","userId":"u"})j"},
      {R"j({"sig":"","nested":{"sig":"12"}})j", R"j({"nested":{"sig":"***(2)"},"sig":""})j"},
      {R"j({"sig":12345})j", R"j({"sig":"***(5)"})j"},
      {R"j({"list":[{"auth":"abcd"}]})j", R"j({"list":[{"auth":"***(4)"}]})j"},
      {"not json sig=abc", "***(16)"},
      {"[1,2]", "***(5)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, MaskJsonMembers(c.in, {"sig", "auth"})) << c.in;
  EXPECT_EQ(R"j({"desc":"d","sessionId":"***(5)"})j",
            MaskJsonMembers(R"j({"desc":"d","sessionId":"token"})j", {"sessionId"}));
}

TEST(Mask, QueryParams) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/v2/x/ap/access/get?sig=abcdef", "/v2/x/ap/access/get?sig=***(6)"},
      {"http://h:1/p?a=1&sig=abc&b=2", "http://h:1/p?a=1&sig=***(3)&b=2"},
      {"/p?sig=abc#frag", "/p?sig=***(3)#frag"},
      {"/p?signature=abc", "/p?signature=abc"},
      {"/p?sig=", "/p?sig="},
      {"/p/no/query", "/p/no/query"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, MaskQueryParams(c.in, {"sig"})) << c.in;
}

}  // namespace
}  // namespace qv_transport_sdk
