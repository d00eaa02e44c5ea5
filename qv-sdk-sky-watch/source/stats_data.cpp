#include "stats_data.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace qv_sky_watch {

std::string FormatStatsTime(int64_t ms) {
  // Most calls of a thread fall into the second of its previous call: the
  // conversion to local time is made once per second and thread.
  thread_local int64_t cached_second = std::numeric_limits<int64_t>::min();
  thread_local char cached[28] = {0};
  thread_local size_t cached_length = 0;
  const int64_t second = ms / 1000;
  if (second != cached_second) {
    const std::time_t seconds = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&seconds, &local);
    cached_length = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local);
    cached_second = second;
  }
  char buffer[28] = {0};
  std::memcpy(buffer, cached, cached_length);
  std::snprintf(buffer + cached_length, sizeof buffer - cached_length, ".%03d", static_cast<int>(ms % 1000));
  return buffer;
}

}  // namespace qv_sky_watch
