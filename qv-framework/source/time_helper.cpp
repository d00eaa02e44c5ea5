/*
 * Formats local time as plain digits and reads the system clock in milliseconds.
 */
#include "utils/time_helper.h"

#include <chrono>
#include <cstdio>

namespace qv_framework {

int FormatLocalTimeString(char* buffer, std::time_t when) {
  if (buffer == nullptr) return 0;
  std::tm local{};
  localtime_r(&when, &local);
  // The buffer must hold kLocalTimeStringSize bytes; 5 March 2024, 07:08:09 becomes
  // "20240305070809".
  const int written = std::snprintf(buffer, kLocalTimeStringSize, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return written < 0 ? 0 : written;
}

int GetLocalTimeString(char* buffer) { return FormatLocalTimeString(buffer, std::time(nullptr)); }

// Follows the wall clock, so it can jump when the system time is set.
int64_t GetSystemTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qv_framework
