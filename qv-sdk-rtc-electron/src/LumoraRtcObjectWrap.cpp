// Module registration: the add-on's only exports are the N-API module entry
// and its API-version query.
#include <napi.h>

#include <cstdlib>

#include "win/AddonEnv.h"
#include "win/AddonLog.h"
#include "win/JsEventPath.h"
#include "win/LumoraRtcObjectWrap.h"
#include "qv/platform/crash_dump.h"

namespace {

void StopEventsAtExit() { JsEventPath::Instance().PrepareForExit(); }

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  // The logger registry is created before the exit hook is registered, so the
  // hook runs (and joins the callback thread) while logging still works.
  GetLogger(AddonLoggerName());
  static const bool exit_hook = std::atexit(&StopEventsAtExit) == 0;
  (void)exit_hook;
  // This environment's data and clean-up, one per load.
  AddonEnv::Attach(env);
  // The loading thread (a Worker's included) gets an alternate signal stack
  // for crash dumps of stack overflows.
  qv::platform::PrepareCrashDumpThread();
  exports.Set("LumoraRtcObjectWrap", LumoraRtcObjectWrap::Init(env, exports));
  return exports;
}

}  // namespace

NODE_API_MODULE(LumoraRtcObjectWrap, InitModule)
