// Logging on the add-on's one named logger, with the call's source location.
#pragma once

#include <string>

#include "utils/spdlog/logger_helper.h"

inline const std::string& AddonLoggerName() {
  // Never destroyed: engine threads may still log while the process exits.
  static const std::string* const name = new std::string("LumoraRtcObjectWrap");
  return *name;
}

#define ADDON_LOG_DEBUG(...) QV_LOG_DEBUG(AddonLoggerName(), __VA_ARGS__)
#define ADDON_LOG_INFO(...) QV_LOG_INFO(AddonLoggerName(), __VA_ARGS__)
#define ADDON_LOG_WARN(...) QV_LOG_WARN(AddonLoggerName(), __VA_ARGS__)
#define ADDON_LOG_ERROR(...) QV_LOG_ERROR(AddonLoggerName(), __VA_ARGS__)
