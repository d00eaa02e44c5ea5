// Pieces the service core's send and receive paths share: the reserved
// frames and serial numbers, the quiet traffic, and the log budget of lines
// logged once per frame.
#pragma once

#include <chrono>
#include <cstdint>

#include "service_core.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_transport_sdk {

namespace {

// The three bytes of a heartbeat, in both directions.
constexpr uint8_t kHeartBeatFrame[] = {0x02, 0x00, 0x00};
constexpr uint32_t kHeartBeatFrameLength = sizeof kHeartBeatFrame;
// Traffic that is too frequent for the normal levels.
constexpr uint32_t kQuietMsgType = 16;
constexpr uint32_t kQuietSubType = 3;
constexpr uint32_t kNotifySerialNumber = 0;

inline bool IsQuiet(uint32_t msgType, uint32_t subType) {
  return msgType == kQuietMsgType && subType == kQuietSubType;
}

inline int QuietOr(uint32_t msgType, uint32_t subType, int level) {
  return IsQuiet(msgType, subType) ? qv_framework::kLogLevelVerbose : level;
}

}  // namespace

// A line logged once per frame: written within the budget of its kind, the
// rest only counted and summarised. Nothing is counted while the level is off.
#define SC_LOG_FRAME(budget, lvl, ...)                                                            \
  do {                                                                                            \
    const int sc_level_ = (lvl);                                                                  \
    if (loggerName_.get()->should_log(static_cast<spdlog::level::level_enum>(sc_level_))) {       \
      uint64_t sc_suppressed_ = 0;                                                                \
      const bool sc_write_ = (budget).Take(qv_framework::LogBudget::SteadyNowMs(), &sc_suppressed_); \
      if (sc_suppressed_ > 0) {                                                                   \
        QV_LOG(loggerName_, sc_level_, "[{}]{} lines suppressed", tag_.Get(), sc_suppressed_);   \
      }                                                                                           \
      if (sc_write_) QV_LOG(loggerName_, sc_level_, __VA_ARGS__);                                 \
    }                                                                                             \
  } while (0)

}  // namespace qv_transport_sdk
