// One attempt to send a record, as both workers make it. The worker has
// already taken the record out of its buffer, so whatever the attempt throws
// must count as a failed attempt (the record goes back), never end the pass
// with the record in hand.
#pragma once

#include <exception>

#include "sky_watch_log.h"

namespace qv_sky_watch {

// The result of an attempt that threw: never returned to a caller, it only
// sends the record back to its buffer.
constexpr int kAttemptThrew = -177010;

// Runs `attempt` (returning 0 when the record was handed over) and returns
// its result, or kAttemptThrew with an error line naming `who` and the serial.
template <typename Attempt>
int GuardedAttempt(const char* who, uint32_t serial, Attempt&& attempt) {
  try {
    return attempt();
  } catch (const std::exception& e) {
    SW_LOG_ERROR("{}: serial:{} attempt failed: {}; queued again", who, serial, e.what());
  } catch (...) {
    SW_LOG_ERROR("{}: serial:{} attempt failed; queued again", who, serial);
  }
  return kAttemptThrew;
}

}  // namespace qv_sky_watch
