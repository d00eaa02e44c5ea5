/*
 * Maps a level text to its position in a fixed list: "warn" gives 3, an unlisted text gives off.
 */
#include "log_levels.h"

namespace lumora_addon {

int32_t EngineLogLevelFromText(const std::string& level) {
  static const char* const kNames[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kNames / sizeof kNames[0]); ++i) {
    if (level == kNames[i]) return i;
  }
  return kEngineLogLevelOff;
}

}  // namespace lumora_addon
