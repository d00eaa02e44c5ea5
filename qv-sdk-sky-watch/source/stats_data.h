// One statistics record as the library carries it from SendData to the
// service, and the local time text it is stamped with.
#pragma once

#include <cstdint>
#include <string>

namespace qv_sky_watch {

struct StatsData {
  int mainType = 0;
  int subType = 0;
  std::string data;         // the host's JSON text, unchanged
  std::string timestamp;    // local time of SendData: "2023-11-30 08:15:42.090"
  uint32_t serial_number = 0;  // the transport client's serial number, taken by SendData
  std::string header;       // the main type's module header when SendData ran
  int index = 0;            // reserved; always 0
  std::string traceId;      // 32 upper-case hexadecimal digits

  // Delivery book-keeping of the transport path (not part of any payload):
  // how often the record was handed to the transport client, when it last
  // was (milliseconds, system clock), and whether a copy of the unconfirmed
  // record waits in the buffer for its next attempt.
  int attempts = 0;
  int64_t handed_ms = 0;
  bool requeued = false;
};

// The local time text of a millisecond clock value: "%Y-%m-%d %H:%M:%S" and
// ".%03d" milliseconds, 23 characters.
std::string FormatStatsTime(int64_t ms);

}  // namespace qv_sky_watch
