// The library's logging shorthand: every line goes to the logger "sky-watch".
#pragma once

#include "utils/spdlog/logger_helper.h"

#define SW_LOG_VERBOSE(...) QV_LOG_VERBOSE(::qv_sky_watch::kSkyWatchLogger, __VA_ARGS__)
#define SW_LOG_DEBUG(...) QV_LOG_DEBUG(::qv_sky_watch::kSkyWatchLogger, __VA_ARGS__)
#define SW_LOG_INFO(...) QV_LOG_INFO(::qv_sky_watch::kSkyWatchLogger, __VA_ARGS__)
#define SW_LOG_WARN(...) QV_LOG_WARN(::qv_sky_watch::kSkyWatchLogger, __VA_ARGS__)
#define SW_LOG_ERROR(...) QV_LOG_ERROR(::qv_sky_watch::kSkyWatchLogger, __VA_ARGS__)
