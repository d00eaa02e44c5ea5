// Logging of the network manager: every line goes to the client's logger.
#pragma once

#include "utils/framework_codes.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_transport_sdk {

constexpr int kLogVerbose = qv_framework::kLogLevelVerbose;
constexpr int kLogDebug = qv_framework::kLogLevelDebug;
constexpr int kLogInfo = qv_framework::kLogLevelInfo;
constexpr int kLogWarn = qv_framework::kLogLevelWarn;
constexpr int kLogError = qv_framework::kLogLevelError;

using TraceScope = qv_framework::FunEntryExitLogger;

}  // namespace qv_transport_sdk

#define NM_LOG_AT(logger_name, lvl, ...) QV_LOG(logger_name, lvl, __VA_ARGS__)
#define NM_LOG(lvl, ...) QV_LOG(logger_name_, lvl, __VA_ARGS__)
