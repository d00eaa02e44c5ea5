/*
 * Checks the JSON helpers: writing a value as compact text, parsing text into a value, and testing
 * whether a text is JSON without building a value. The parser accepts exactly one document, with
 * comments and white space around it, and refuses nesting beyond a fixed depth. The text check has
 * no expected answers of its own; it is compared with the parser, first on a table and then on
 * generated texts. The two must therefore change together.
 */
#include "utils/json_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(JsonHelperTest, CompactTextTable) {
  struct Case {
    const char* name;
    Json::Value value;
    std::string text;
  };
  Json::Value ordered(Json::objectValue);
  // "b" is added before "a" so that the expected text shows the keys sorted, not in the order of
  // insertion.
  ordered["b"] = 1;
  ordered["a"] = "x";
  Json::Value nested(Json::objectValue);
  nested["list"].append(1);
  nested["list"].append(true);
  nested["list"].append(Json::Value());
  nested["o"]["k"] = 2.5;
  // The int64 case is one beyond 2 to the 53rd in size, which a double cannot hold: a detour
  // through double would end in 992 instead of 993.
  const Case cases[] = {
      {"empty object", Json::Value(Json::objectValue), "{}"},
      {"empty array", Json::Value(Json::arrayValue), "[]"},
      {"keys ascending", ordered, R"({"a":"x","b":1})"},
      {"line break escaped", Json::Value("a\nb"), R"("a\nb")"},
      {"utf8 kept", Json::Value("\xC3\xA9"), "\"\xC3\xA9\""},
      {"quote and backslash", Json::Value("q\"\\"), R"("q\"\\")"},
      {"nested", nested, R"({"list":[1,true,null],"o":{"k":2.5}})"},
      {"negative int64", Json::Value(Json::Int64(-9007199254740993LL)), "-9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv_framework::JsonToString(c.value), c.text);
  }
}

TEST(JsonHelperTest, RoundTripTable) {
  for (const char* text : {"{}", "[]", R"({"a":1,"b":[1,2,{"c":"d"}]})", R"("\u00e9")", "123", "null",
                           R"({"desc":"","extra":"","sessionId":"","srcip":"","status":"login success"})"}) {
    SCOPED_TRACE(text);
    Json::Value root;
    std::string errs;
    ASSERT_TRUE(qv_framework::StringToJson(text, &root, &errs)) << errs;
    Json::Value again;
    ASSERT_TRUE(qv_framework::StringToJson(qv_framework::JsonToString(root), &again, &errs));
    EXPECT_EQ(root, again);
  }
}

TEST(JsonHelperTest, ParseOutcomes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      // Exactly one document: nothing of a text is silently left unread.
      {"{} and more words", false},
      {"{\"i\":13}{\"i\":14}", false},
      {"{\"i\":12} xyz", false},
      {"[1] ]", false},
      {"1 2", false},
      {"{} \t\r\n ", true},
      {" \n{\"a\":1}\n", true},
      {"{} // a comment after the value", true},
      {"{} /* a comment */ ", true},
      {"{ // comment\n \"a\": 1 }", true},
      {"{", false},
      {"", false},
      {"{\"a\":}", false},
      {"[1,2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value root;
    std::string errs;
    EXPECT_EQ(qv_framework::StringToJson(c.text, &root, &errs), c.ok);
    // The error text is part of the result: it is empty exactly when the parse succeeded, so a
    // refusal always comes with a reason in these cases.
    EXPECT_EQ(errs.empty(), c.ok) << errs;
  }
}

// The result pointer is required and a null one gives false; the error pointer is optional.
TEST(JsonHelperTest, NullRootIsRefusedAndNullErrorsAllowed) {
  std::string errs;
  EXPECT_FALSE(qv_framework::StringToJson("{}", nullptr, &errs));
  Json::Value root;
  EXPECT_TRUE(qv_framework::StringToJson(R"({"a":1})", &root, nullptr));
  EXPECT_EQ(root["a"].asInt(), 1);
}

// Outside text can nest as deep as it likes; the parse ends with false, never
// with an exception or a stack overflow.
TEST(JsonHelperTest, DeepNestingIsRefusedWithoutThrowing) {
  // Puts `inner` inside `depth` pairs of brackets: depth 2 with "1" gives [[1]].
  auto nested = [](int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), open) + inner + std::string(static_cast<size_t>(depth), close);
  };
  // The limit itself is still accepted and one level more is refused. Only brackets that open a
  // value count, so thousands of them inside a string or a comment do no harm, and an escaped
  // quote must not be taken for the string's end.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nested(qv_framework::kJsonMaxDepth, '[', ']', "1"), true},
      {"arrays one past", nested(qv_framework::kJsonMaxDepth + 1, '[', ']', "1"), false},
      {"1100 arrays", nested(1100, '[', ']', ""), false},
      {"1100 open brackets only", std::string(1100, '['), false},
      {"1 million open brackets", std::string(1000000, '['), false},
      {"objects past jsoncpp's limit", [] {
         // Builds {"a":{"a": and so on around a single 1, closed properly, so only the depth can
         // be the reason for the refusal.
         std::string t;
         for (int i = 0; i < 1100; ++i) t += "{\"a\":";
         return t + "1" + std::string(1100, '}');
       }(), false},
      {"brackets inside a string", "{\"a\":\"" + std::string(2000, '[') + "\"}", true},
      {"brackets inside a comment", "{ /* " + std::string(2000, '{') + " */ \"a\": 1 // [[[[\n}", true},
      {"escaped quote does not end the string", "[\"\\\"" + std::string(2000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root;
    std::string errs;
    // Starts as false and stays so if the call throws, so the checks below never read an unset
    // value.
    bool ok = false;
    EXPECT_NO_THROW(ok = qv_framework::StringToJson(c.text, &root, &errs));
    EXPECT_EQ(ok, c.ok) << errs;
    EXPECT_EQ(errs.empty(), c.ok) << errs;
  }
}

// Comments in a reader's text are read past and never written out again.
TEST(JsonHelperTest, CommentsAreNotKept) {
  Json::Value root;
  std::string errs;
  // The length 31 covers the whole text, with a comment before, inside and after the value.
  ASSERT_TRUE(qv_framework::StringToJson(std::string("// note\n{\"a\": /* x */ 1} // end", 31), &root, &errs)) << errs;
  EXPECT_EQ(qv_framework::JsonToString(root), "{\"a\":1}");
  // The length is given because the comment contains a zero byte, where a C string would end. The
  // literal is split after \xa1 because the 3 would otherwise be read as part of the hex escape.
  ASSERT_TRUE(qv_framework::StringToJson(std::string("//\xa1" "3\0\n5\n", 8), &root, &errs)) << errs;
  EXPECT_EQ(qv_framework::JsonToString(root), "5");
  // The same with words after the value: not one document.
  EXPECT_FALSE(qv_framework::StringToJson(std::string("//\xa1" "3\0\n5\nrq", 10), &root, &errs));
}

}  // namespace

namespace {

// Reduces the parser to its yes or no; the value and the error text are thrown away.
bool Parses(const std::string& text) {
  Json::Value root;
  std::string errs;
  return qv_framework::StringToJson(text, &root, &errs);
}

// IsJsonText gives StringToJson's answer, for plain texts and for the
// unusual ones it leaves to the reader.
TEST(JsonTextCheckTest, SameAnswerAsTheParseTable) {
  // `deep` is nested exactly to the limit and `deeper` one level beyond, so both functions must
  // draw the line at the same place.
  const std::string deep = std::string(qv_framework::kJsonMaxDepth, '[') + std::string(qv_framework::kJsonMaxDepth, ']');
  const std::string deeper = "[" + deep + "]";
  const char* texts[] = {
      R"({"event":"bench","value":12345,"room":"r-0001"})", "{}", "[]", " { } ", "[ ]", "\"\"", "0", "-0", "1.5",
      "-12.25", "true", "false", "null", R"({"a":[1,{"b":null}],"c":"\"\\\/\b\f\n\r\t"})", "\"\xe4\xb8\xad\xff\"",
      "123456789012345678901234", "1234567890123456789012345", "1e5", "1E-400", "01", "-", "1.", ".5", "+1",
      "\"\\u00e9\"", "\"\\ud800\"", "\"\\x\"", "\"a\x01\"", "\"\x7f\"", "[1,]", "{\"a\":1,}", "{,}", "[,]",
      "{\"a\" 1}", "{\"a\":}", "{1:2}", "{'a':1}", "[1 2]", "1 2", "{} {}", "{} // end", "/* c */ {}", "nul",
      "truex", "tru", "NaN", "Infinity", "-Infinity", "\xef\xbb\xbf{}", "", " ", "\"open", "[", "{", "]", "}",
      "{\"a\":1}}", "[1]]", "\t\r\n[\t1\r,\n2 ]\n",
  };
  std::vector<std::string> cases(std::begin(texts), std::end(texts));
  cases.push_back(deep);
  cases.push_back(deeper);
  // Texts with a zero byte need an explicit length and so cannot stand in the table of C strings
  // above.
  cases.push_back(std::string("[1,\0]", 5));
  cases.push_back(std::string("\"a\0b\"", 5));
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // The parser's answer is the expected one, so a text may be added here without deciding
    // whether it is valid.
    EXPECT_EQ(qv_framework::IsJsonText(text), Parses(text));
  }
}

// Texts made from the grammar's pieces and then damaged at random: the two
// answers agree on every one of them.
TEST(JsonTextCheckTest, SameAnswerAsTheParseOnGeneratedTexts) {
  // The fixed seed gives the same texts on each run, so a disagreement can be reproduced. The
  // standard defines this generator's output, and taking remainders avoids the library
  // distributions, whose results differ between implementations.
  std::mt19937 random(20240611);
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\t", "\"", "\"k\"", "\"v\\n\"", "\"\\u0041\"",
                          "\"\xc3\xa9\"", "0", "-1", "12.5", "1e3", "007", "true", "false", "null", "//c\n",
                          "/*c*/", "\\", "\x01", "\xff", "x"};
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // A std::function, because the lambda calls itself by name for the nested values.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 6 only the five plain kinds can be picked, which ends the recursion: at most
    // seven containers nest, at depths 0 to 6.
    switch (depth > 6 ? pick(5) : pick(7)) {
      case 0: return "\"s\"";
      case 1: return std::to_string(static_cast<int>(random() % 20000) - 10000);
      case 2: return pick(2) ? "true" : "null";
      case 3: return "12.75";
      case 4: return "\"a\\tb\"";
      case 5: {
        std::string t = "{";
        // The comma goes before each member but the first, so two members give, for example,
        // {"k0":true,"k1":12.75}.
        for (size_t i = 0, n = pick(4); i < n; ++i) t += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + value(depth + 1);
        return t + "}";
      }
      default: {
        std::string t = "[";
        for (size_t i = 0, n = pick(4); i < n; ++i) t += (i ? ", " : "") + value(depth + 1);
        return t + "]";
      }
    }
  };
  size_t agreed_json = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text = value(0);
    // Zero to three changes are made, so about a quarter of the texts stay as generated and valid.
    // The loop stops early if erasing leaves nothing.
    for (size_t m = 0, n = pick(4); m < n && !text.empty(); ++m) {
      // The position may equal the length: an insertion then appends, while erasing and
      // overwriting have no character there and are skipped.
      const size_t at = pick(text.size() + 1);
      switch (pick(3)) {
        case 0: text.insert(at, pieces[pick(std::size(pieces))]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        // Only the first byte of the piece is used, so "true" puts in a t and a two-byte character
        // may be left cut in half.
        default: if (at < text.size()) text[at] = pieces[pick(std::size(pieces))][0]; break;
      }
    }
    const bool parses = Parses(text);
    // Stops at the first disagreement and prints that text, rather than reporting thousands.
    ASSERT_EQ(qv_framework::IsJsonText(text), parses) << text;
    agreed_json += parses ? 1 : 0;
  }
  // Both kinds were met in numbers.
  EXPECT_GT(agreed_json, 5000u);
  // Together with the lower bound this requires more than 5000 texts of each kind among the 40000;
  // if nearly all were valid or nearly all broken, the agreement would prove little.
  EXPECT_LT(agreed_json, 35000u);
}

}  // namespace
