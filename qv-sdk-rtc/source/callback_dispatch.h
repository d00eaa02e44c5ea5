// Turns a callback operation named by tests (name or slot, loose arguments)
// into a typed call on ILumoraRTCCloudCallback.
#pragma once

#include <functional>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"

namespace qv_engine_control {

// A prepared call: arguments converted, their texts and records owned here,
// ready to be made on any number of callback objects.
class PreparedCallback {
 public:
  void Invoke(LumoraRTC::ILumoraRTCCloudCallback* callback) const { invoke_(callback); }

 private:
  friend int PrepareCallback(const CallbackCall& call, PreparedCallback* out);
  std::function<void(LumoraRTC::ILumoraRTCCloudCallback*)> invoke_;
};

// kOk, kErrUnknownCallback or kErrBadArgument.
int PrepareCallback(const CallbackCall& call, PreparedCallback* out);

std::vector<CallbackInfo> DescribeCallbacks();

}  // namespace qv_engine_control
