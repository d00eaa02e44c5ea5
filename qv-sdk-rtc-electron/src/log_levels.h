// The engine's own log level for a level text of the add-on's setLogLevel.
// The engine names its levels differently from our logger ("trace" rather
// than "verbose"), so one text can switch the two to different levels.
#pragma once

#include <cstdint>
#include <string>

namespace lumora_addon {

inline constexpr int32_t kEngineLogLevelOff = 6;

int32_t EngineLogLevelFromText(const std::string& level);

}  // namespace lumora_addon
