#pragma once
// Result codes and reserved values of the framework helpers.

#include <cstdint>

namespace qv_framework {

// SyncQueue::Pop results.
constexpr int kPopOk = 0;        // an element was taken
constexpr int kPopTimeout = 1;   // the timed wait ended with the queue still empty
constexpr int kPopStopped = 2;   // the queue is stopped; nothing was taken

// Capacity of every SyncQueue of the system.
constexpr uint32_t kSyncQueueCapacity = 10240;

// TaskMessage::msgType values the protocol never uses.
constexpr uint32_t kTaskMsgTypeHeartbeat = 998;
constexpr uint32_t kTaskMsgTypeRunTask = 999;

// Longest wait or timer interval honoured (about 100 years); longer ones are
// cut to it, because the steady clock's nanoseconds would overflow.
constexpr int64_t kLongestWaitMs = 100LL * 365 * 24 * 60 * 60 * 1000;

// TimerServer::AddTimer result for a refused timer (ids start at 1).
constexpr int64_t kInvalidTimerId = 0;

// Log levels (the values of spdlog::level::level_enum).
constexpr int kLogLevelVerbose = 0;
constexpr int kLogLevelDebug = 1;
constexpr int kLogLevelInfo = 2;
constexpr int kLogLevelWarn = 3;
constexpr int kLogLevelError = 4;
constexpr int kLogLevelFatal = 5;
constexpr int kLogLevelNone = 6;

// Log files older than this are removed when a file is configured.
constexpr int64_t kLogFileMaxAgeHours = 168;

}  // namespace qv_framework
