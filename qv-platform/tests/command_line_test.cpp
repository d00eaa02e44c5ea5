/*
 * Feeds command lines through SplitCommandLine and compares the resulting argument lists with a
 * table. The expected results follow the Windows quoting rules, in which the program name is read
 * differently from the arguments after it. Adding a row to the table adds a test, because the
 * parameterized suite builds one test per entry and takes its name from the row.
 */
#include <gtest/gtest.h>

#include "qv/platform/process.h"

namespace {

using qv::platform::SplitCommandLine;
using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  const char* line;
  Args args;
};

// In the program name a backslash is literal even before a quote. In later arguments, backslashes
// before a quote pair up: two give one backslash and a working quote, three give one backslash and
// a literal quote.
const SplitCase kSplitCases[] = {
    {"empty", "", {}},
    {"only_blanks", " \t ", {}},
    {"program_only", "client", {"client"}},
    {"leading_blanks", "  client a", {"client", "a"}},
    {"blanks_and_tabs_separate", "client a\t b  \tc", {"client", "a", "b", "c"}},
    {"quoted_program_with_spaces", "\"/opt/my app/client\" --x", {"/opt/my app/client", "--x"}},
    {"program_backslashes_literal", "C:\\a\\b\\\"c d\" e", {"C:\\a\\b\\c d", "e"}},
    {"program_quote_inside", "/opt/\"my app\"/client x", {"/opt/my app/client", "x"}},
    {"quoted_argument", "p \"a b\" c", {"p", "a b", "c"}},
    {"quotes_join_parts", "p a\"b c\"d", {"p", "ab cd"}},
    {"empty_quoted_argument", "p \"\" x", {"p", "", "x"}},
    {"escaped_quote", "p a\\\"b", {"p", "a\"b"}},
    {"backslashes_not_before_quote", "p a\\\\b\\c", {"p", "a\\\\b\\c"}},
    {"two_backslashes_then_quote", "p \"a\\\\\" b", {"p", "a\\", "b"}},
    {"three_backslashes_then_quote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"four_backslashes_then_quote", "p \"a\\\\\\\\\"", {"p", "a\\\\"}},
    {"trailing_backslash", "p dir\\", {"p", "dir\\"}},
    {"doubled_quote_inside_quotes", "p \"a\"\"b\"", {"p", "a\"b"}},
    {"unterminated_quote_runs_to_end", "p \"a b", {"p", "a b"}},
    {"trailing_blanks", "p a  ", {"p", "a"}},
    {"shell_characters_are_plain", "p $(id) `x` ; | > *", {"p", "$(id)", "`x`", ";", "|", ">", "*"}},
    {"crashed_flag_appended", "\"/a b/c\" --crashed --crashed", {"/a b/c", "--crashed", "--crashed"}},
};

// GoogleTest finds this overload by argument lookup, so a failure shows the case name instead of
// raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsByWindowsRules) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args) << "line: " << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCommandLineTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
