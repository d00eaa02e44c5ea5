#include "sky_watch_log.h"

#include "LumoraSkyWatchImp.h"

namespace qv_sky_watch {

const qv_framework::LoggerRef& SkyWatchLogger() {
  // Never destroyed: host threads may still log while the process exits.
  static const qv_framework::LoggerRef* const logger = new qv_framework::LoggerRef(kSkyWatchLogger);
  return *logger;
}

}  // namespace qv_sky_watch
