// Callback objects and render callbacks registered with the engine instance.
//
// Engine threads call registered objects without holding the lock; every
// operation that drops an object first waits until the other threads' calls
// that had begun by then have ended, so the caller may delete what it
// unregistered as soon as the operation returns. Calls that begin later do
// not see the object and are not waited for, so a steady stream of calls
// never holds an unregistration up. A thread may unregister from inside a
// callback (its own call is not waited for).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"

namespace qv_engine_control {

class CallbackRegistry {
 public:
  void Add(LumoraRTC::ILumoraRTCCloudCallback* callback);
  void Remove(LumoraRTC::ILumoraRTCCloudCallback* callback);
  void SetLocalRender(LumoraRTC::ILumoraVideoRenderCallback* callback);
  void SetRemoteRender(const std::string& user, LumoraRTC::ILumoraVideoRenderCallback* callback);
  // Drops everything (the instance is going away).
  void Clear();

  // Each returns how many objects were called.
  int ForEachCallback(const std::function<void(LumoraRTC::ILumoraRTCCloudCallback*)>& fn);
  int WithLocalRender(const std::function<void(LumoraRTC::ILumoraVideoRenderCallback*)>& fn);
  int WithRemoteRender(const std::string& user,
                       const std::function<void(LumoraRTC::ILumoraVideoRenderCallback*)>& fn);

  size_t CallbackCount() const;
  bool HasLocalRender() const;
  std::vector<std::string> RemoteRenderUsers() const;

 private:
  class InFlight;
  void WaitQuiet(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable quiet_;
  // Calls under way by the generation they began in; each WaitQuiet starts
  // a new generation and waits for the older ones.
  uint64_t generation_ = 0;
  std::map<uint64_t, int> in_flight_;
  std::vector<LumoraRTC::ILumoraRTCCloudCallback*> callbacks_;
  LumoraRTC::ILumoraVideoRenderCallback* local_render_ = nullptr;
  std::map<std::string, LumoraRTC::ILumoraVideoRenderCallback*> remote_render_;
};

}  // namespace qv_engine_control
