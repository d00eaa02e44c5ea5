/*
 * Renders a millisecond clock value as local time text: strftime writes the whole seconds, and the
 * remainder follows as three digits, so 90 becomes ".090".
 */
#include "stats_data.h"

#include <cstdio>
#include <ctime>

namespace qv_sky_watch {

std::string FormatStatsTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[28] = {0};
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03d", static_cast<int>(ms % 1000));
  return buffer;
}

}  // namespace qv_sky_watch
