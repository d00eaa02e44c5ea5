/*
 * EngineLogLevelFromText must match six names exactly, giving 0 to 5; a different case, a trailing
 * space or an empty text gives 6.
 */
#include "log_levels.h"

#include <gtest/gtest.h>

namespace lumora_addon {
namespace {

TEST(EngineLogLevel, MapsTheEngineNamesAndNothingElse) {
  const struct {
    const char* text;
    int32_t level;
  } cases[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2},    {"warn", 3},   {"error", 4}, {"fatal", 5},
      {"verbose", 6}, {"none", 6}, {"Info", 6}, {"warning", 6}, {"", 6},     {"info ", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineLogLevelFromText(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace lumora_addon
