// The six exported functions of qv-sky-watch-win. None lets an exception out.
#include <exception>
#include <string>

#include "LumoraSkyWatchImp.h"
#include "sky_watch_log.h"
#include "sky_watch_share_instance.h"

namespace qv_sky_watch {

QV_SKY_WATCH_API ILumoraSkyWatchInterface* GetLumoraSkyWatchShareInstance() {
  try {
    // The instance behind the handle may be destroyed and made anew; the
    // handle stays valid for the whole process.
    if (LumoraSkyWatchImp::GetSharedInstance() != nullptr) return &SkyWatchShareInstance::Handle();
  } catch (const std::exception& e) {
    SW_LOG_ERROR("GetLumoraSkyWatchShareInstance: failed: {}", e.what());
  } catch (...) {
    SW_LOG_ERROR("GetLumoraSkyWatchShareInstance: failed");
  }
  return nullptr;
}

QV_SKY_WATCH_API void DestroyLumoraSkyWatchShareInstance() {
  try {
    SkyWatchShareInstance::Handle().Destroy();
  } catch (const std::exception& e) {
    SW_LOG_ERROR("DestroyLumoraSkyWatchShareInstance: failed: {}", e.what());
  } catch (...) {
  }
}

QV_SKY_WATCH_API const char* GetSDKVersion() { return kSkyWatchVersion; }

QV_SKY_WATCH_API void SetLogLevel(const char* level) {
  if (level == nullptr) {
    SW_LOG_ERROR("SetLogLevel: refused, no level name");
    return;
  }
  // SendData logs a line on its caller's thread: lines below "warn" are
  // queued for the log file's own writer rather than written by the caller.
  qv_framework::SetLoggerFlushDeferred(kSkyWatchLogger, true);
  SetLoggerLevel(kSkyWatchLogger, level);
  qv_transport_sdk::SetLogLevel(kSkyWatchModule, level);
}

QV_SKY_WATCH_API void SetLogPath(const char* directory) {
  const std::string path = qv_framework::LogFilePathIn(directory ? directory : "", kSkyWatchLogFile);
  if (!path.empty()) {
    // The file gets its own writer whichever of the two settings comes first.
    qv_framework::SetLoggerFlushDeferred(kSkyWatchLogger, true);
    SetLoggerFile(kSkyWatchLogger, path);
  }
  qv_transport_sdk::SetLogPath(kSkyWatchModule, directory);
}

QV_SKY_WATCH_API void SetLogConsole(bool on) {
  SetLoggerConsole(kSkyWatchLogger, on);
  qv_transport_sdk::SetLogConsole(kSkyWatchModule, on);
}

}  // namespace qv_sky_watch
