#pragma once
// Local timestamps and the millisecond wall clock.

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qv_framework {

// Size of the buffer GetLocalTimeString needs: 14 digits and a zero.
constexpr size_t kLocalTimeStringSize = 15;

// Writes the local time as 14 digits ("%04d%02d%02d%02d%02d%02d": year,
// month, day, hour, minute, second) and a terminating zero into `buffer`,
// which holds at least kLocalTimeStringSize bytes. Returns the number of
// digits written (14), or 0 for a null buffer.
int GetLocalTimeString(char* buffer);
// The same for a given moment (seconds since 1970-01-01 UTC).
int FormatLocalTimeString(char* buffer, std::time_t when);

// Milliseconds since 1970-01-01 00:00 UTC on the system (wall) clock, rounded
// down; follows changes of the computer's clock.
int64_t GetSystemTimeMs();

}  // namespace qv_framework

using qv_framework::GetLocalTimeString;
using qv_framework::GetSystemTimeMs;
