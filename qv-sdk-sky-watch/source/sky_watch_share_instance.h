// What GetLumoraSkyWatchShareInstance hands out: one object per process that
// is never freed, so a host that keeps the pointer, or fetches it for every
// call while another thread destroys the instance, never calls into freed
// memory. Each operation runs on the current LumoraSkyWatchImp through a
// pass of the call gate; Destroy closes the gate, waits for the calls under
// way, and then destroys the instance (when both paths are stopped). An
// operation that finds no instance returns STATS_ERR_NOT_INITIALIZED
// (SetSdkConfig does nothing) and creates none: GetLumoraSkyWatchShareInstance
// does that.
#pragma once

#include "call_gate.h"
#include "qv_sky_watch.h"

namespace qv_sky_watch {

class SkyWatchShareInstance final : public ILumoraSkyWatchInterface {
 public:
  static SkyWatchShareInstance& Handle();

  // DestroyLumoraSkyWatchShareInstance.
  void Destroy();

  int Login(int mainType, const char* apiGateWay, const char* appId, const char* userId, const char* sig,
            const char* auth, int authType, int deviceType, const char* subDevice, const char* deviceId) override;
  int Logout(int mainType) override;
  int SetModuleHeaderParams(int mainType, const char* header) override;
  void SetSdkConfig(const char* config) override;
  int SendData(int mainType, int subType, const char* data, bool viaHttp) override;
  int StartStatsHttps(int mainType, const char* apiGateWay, const char* appId, const char* userId,
                      const char* sig, const char* auth, int authType, int deviceType, const char* subDevice,
                      const char* deviceId) override;
  int StopStatsHttps(int mainType) override;

 private:
  SkyWatchShareInstance() = default;

  CallGate gate_;
};

}  // namespace qv_sky_watch
