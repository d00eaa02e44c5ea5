// The render functions given to setRemoteVideoRenderCallback, by user id
// (an object's remote_render_functions_). Per object, in the object's
// JavaScript environment; used on that environment's JavaScript thread only.
#pragma once

#include <node_api.h>

#include <map>
#include <string>

class RemoteRenderFunctions {
 public:
  // The user's function from now on, replacing an earlier one. A value that
  // is not a function leaves the user without one: its frames are dropped.
  void Set(napi_env env, const std::string& userId, napi_value function);
  // The user's function, or null.
  napi_value Get(napi_env env, const std::string& userId) const;
  // Releases every reference (the object is going away).
  void Clear();

 private:
  void Erase(const std::string& userId);

  napi_env env_ = nullptr;
  std::map<std::string, napi_ref> functions_;
};
