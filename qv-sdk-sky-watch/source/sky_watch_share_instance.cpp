// The process-wide handle to the statistics library's instance.
#include "sky_watch_share_instance.h"

#include "LumoraSkyWatchImp.h"

namespace qv_sky_watch {

// The static is initialised once even when several threads make the first call together, so all of
// them share one object and one gate_.
SkyWatchShareInstance& SkyWatchShareInstance::Handle() {
  // Never destroyed: host threads may still call through it while the
  // process exits.
  static SkyWatchShareInstance* const handle = new SkyWatchShareInstance();
  return *handle;
}

// Takes down only the implementation instance. This handle and its gate_ stay, so a pointer the
// host still holds can be called afterwards.
void SkyWatchShareInstance::Destroy() {
  // The destruction is passed as a callback so that the gate decides when it runs; done after
  // Close returned, it would no longer be under the gate's control.
  gate_.Close([] { LumoraSkyWatchImp::DestroySharedIntance(); });
}

int SkyWatchShareInstance::Login(int mainType, const char* apiGateWay, const char* appId, const char* userId,
                                 const char* sig, const char* auth, int authType, int deviceType,
                                 const char* subDevice, const char* deviceId) {
  // The pass comes before the read of CurrentInstance: a pointer read first could be freed by a
  // Destroy on another thread before it is used. As a named local it lasts until the function
  // returns and so covers the whole forwarded call. The other operations keep the same order.
  const CallGate::Pass pass = gate_.Enter();
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  if (current == nullptr) return STATS_ERR_NOT_INITIALIZED;
  return current->Login(mainType, apiGateWay, appId, userId, sig, auth, authType, deviceType, subDevice, deviceId);
}

int SkyWatchShareInstance::Logout(int mainType) {
  const CallGate::Pass pass = gate_.Enter();
  // Looked up on each call and never cached, so the same handle reaches a new instance after a
  // destroy and a re-creation.
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  return current == nullptr ? STATS_ERR_NOT_INITIALIZED : current->Logout(mainType);
}

int SkyWatchShareInstance::SetModuleHeaderParams(int mainType, const char* header) {
  const CallGate::Pass pass = gate_.Enter();
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  return current == nullptr ? STATS_ERR_NOT_INITIALIZED : current->SetModuleHeaderParams(mainType, header);
}

void SkyWatchShareInstance::SetSdkConfig(const char* config) {
  const CallGate::Pass pass = gate_.Enter();
  // With no return value, the caller is not told when a config was dropped for want of an
  // instance.
  if (LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance()) current->SetSdkConfig(config);
}

int SkyWatchShareInstance::SendData(int mainType, int subType, const char* data, bool viaHttp) {
  const CallGate::Pass pass = gate_.Enter();
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  // Arguments and result pass through unchanged; nothing is checked here but the instance.
  return current == nullptr ? STATS_ERR_NOT_INITIALIZED : current->SendData(mainType, subType, data, viaHttp);
}

int SkyWatchShareInstance::StartStatsHttps(int mainType, const char* apiGateWay, const char* appId,
                                           const char* userId, const char* sig, const char* auth, int authType,
                                           int deviceType, const char* subDevice, const char* deviceId) {
  const CallGate::Pass pass = gate_.Enter();
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  if (current == nullptr) return STATS_ERR_NOT_INITIALIZED;
  return current->StartStatsHttps(mainType, apiGateWay, appId, userId, sig, auth, authType, deviceType, subDevice,
                                  deviceId);
}

int SkyWatchShareInstance::StopStatsHttps(int mainType) {
  const CallGate::Pass pass = gate_.Enter();
  LumoraSkyWatchImp* current = LumoraSkyWatchImp::CurrentInstance();
  return current == nullptr ? STATS_ERR_NOT_INITIALIZED : current->StopStatsHttps(mainType);
}

}  // namespace qv_sky_watch
