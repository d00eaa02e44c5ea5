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

// Masking by value: every occurrence of a held value, whatever it contains,
// in whatever form it was written, and a mark already there stays as it is.
TEST(Mask, ByValueInEveryForm) {
  const std::string sig = "S1&SECRET#TAIL";  // 14 bytes
  SecretMasker masker;
  masker.Set({sig, "Au\"th", ""});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"sig=" + sig + "|next", "sig=***(14)|next"},
      {"url ...?sig=S1%26SECRET%23TAIL&x=1", "url ...?sig=***(14)&x=1"},
      {R"j({"uri":"Au\"th"})j", R"j({"uri":"***(5)"})j"},
      {sig + sig, "***(14)***(14)"},
      {"no secret here", "no secret here"},
      {"sig=***(12) stays", "sig=***(12) stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(masker.Mask(c.in), c.out) << c.in;
    EXPECT_EQ(masker.Mask(masker.Mask(c.in)), c.out) << "masked twice: " << c.in;
  }
  // A value that could occur inside a mark leaves marks alone.
  SecretMasker inside;
  inside.Set({"(12)"});
  EXPECT_EQ(inside.Mask("***(12) and (12)"), "***(12) and ***(4)");
  // Values too short to look for in free text.
  SecretMasker short_values;
  short_values.Set({"s", "abc"});
  EXPECT_TRUE(short_values.Empty());
  EXPECT_EQ(short_values.Mask("lines suppressed abc"), "lines suppressed abc");
  // A value that would run into a mark made by the first pass.
  SecretMasker runs_into_mark;
  runs_into_mark.Set({"k=**"});
  const std::string once = runs_into_mark.Mask("k=*k=**");
  EXPECT_EQ(once, "k=****(4)");
  EXPECT_EQ(runs_into_mark.Mask(once), once);
  masker.Clear();
  EXPECT_EQ(masker.Mask(sig), sig);
}

TEST(Mask, QueryParamsKeepMarks) {
  EXPECT_EQ(MaskQueryParams("/p?sig=***(12)&a=1", {"sig"}), "/p?sig=***(12)&a=1");
  EXPECT_EQ(MaskQueryParams(MaskQueryParams("/p?sig=abcdefghijkl", {"sig"}), {"sig"}), "/p?sig=***(12)");
}

}  // namespace
}  // namespace qv_transport_sdk
