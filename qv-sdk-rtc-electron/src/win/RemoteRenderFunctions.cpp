#include "RemoteRenderFunctions.h"

void RemoteRenderFunctions::Set(napi_env env, const std::string& userId, napi_value function) {
  env_ = env;
  napi_valuetype type = napi_undefined;
  if (function == nullptr || napi_typeof(env, function, &type) != napi_ok || type != napi_function) {
    Erase(userId);
    return;
  }
  napi_ref ref = nullptr;
  if (napi_create_reference(env, function, 1, &ref) != napi_ok) {
    Erase(userId);  // never the old function once a new one was given
    return;
  }
  auto it = functions_.find(userId);
  if (it != functions_.end()) {
    napi_delete_reference(env, it->second);
    it->second = ref;
  } else {
    functions_.emplace(userId, ref);
  }
}

napi_value RemoteRenderFunctions::Get(napi_env env, const std::string& userId) const {
  auto it = functions_.find(userId);
  if (it == functions_.end() || env != env_) return nullptr;
  napi_value function = nullptr;
  if (napi_get_reference_value(env, it->second, &function) != napi_ok) return nullptr;
  return function;
}

void RemoteRenderFunctions::Clear() {
  for (auto& entry : functions_) napi_delete_reference(env_, entry.second);
  functions_.clear();
}

void RemoteRenderFunctions::Erase(const std::string& userId) {
  auto it = functions_.find(userId);
  if (it == functions_.end()) return;
  napi_delete_reference(env_, it->second);
  functions_.erase(it);
}
