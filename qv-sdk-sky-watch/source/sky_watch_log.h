// The library's logging shorthand: every line goes to the logger "sky-watch".
#pragma once

#include "utils/spdlog/logger_helper.h"

namespace qv_sky_watch {

// The logger "sky-watch", looked up once and held for the life of the
// process: a line costs no lookup and no count on a shared pointer (host
// threads log through it side by side).
const qv_framework::LoggerRef& SkyWatchLogger();

}  // namespace qv_sky_watch

#define SW_LOG_VERBOSE(...) QV_LOG_VERBOSE(::qv_sky_watch::SkyWatchLogger(), __VA_ARGS__)
#define SW_LOG_DEBUG(...) QV_LOG_DEBUG(::qv_sky_watch::SkyWatchLogger(), __VA_ARGS__)
#define SW_LOG_INFO(...) QV_LOG_INFO(::qv_sky_watch::SkyWatchLogger(), __VA_ARGS__)
#define SW_LOG_WARN(...) QV_LOG_WARN(::qv_sky_watch::SkyWatchLogger(), __VA_ARGS__)
#define SW_LOG_ERROR(...) QV_LOG_ERROR(::qv_sky_watch::SkyWatchLogger(), __VA_ARGS__)
