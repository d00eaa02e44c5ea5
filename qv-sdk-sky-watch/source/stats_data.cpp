#include "stats_data.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace qv_sky_watch {

std::string FormatStatsTime(int64_t ms) {
  // Most calls of a thread fall into the second of its previous call: the
  // conversion to local time is made once per second and thread, and the
  // milliseconds are written by hand (this runs on every SendData).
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
  const int millis = static_cast<int>(ms % 1000);
  if (millis < 0 || cached_length + 4 >= sizeof buffer) {
    std::snprintf(buffer + cached_length, sizeof buffer - cached_length, ".%03d", millis);
    return buffer;
  }
  char* at = buffer + cached_length;
  at[0] = '.';
  at[1] = static_cast<char>('0' + millis / 100);
  at[2] = static_cast<char>('0' + millis / 10 % 10);
  at[3] = static_cast<char>('0' + millis % 10);
  return std::string(buffer, cached_length + 4);
}

}  // namespace qv_sky_watch
