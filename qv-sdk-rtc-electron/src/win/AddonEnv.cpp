#include "AddonEnv.h"

#include "AddonLog.h"
#include "JsEventPath.h"
#include "LumoraRtcObjectWrap.h"

AddonEnv* AddonEnv::Attach(napi_env env) {
  auto* data = new AddonEnv(env);
  // The hook's argument is this load's own data, so loading the module again
  // into the same environment registers a distinct hook.
  if (napi_add_env_cleanup_hook(env, &AddonEnv::OnCleanup, data) != napi_ok) {
    ADDON_LOG_ERROR("module load: environment clean-up hook refused");
    delete data;
    return nullptr;
  }
  if (napi_set_instance_data(env, data, &AddonEnv::OnFinalize, nullptr) != napi_ok) {
    ADDON_LOG_ERROR("module load: environment instance data refused");
    napi_remove_env_cleanup_hook(env, &AddonEnv::OnCleanup, data);
    delete data;
    return nullptr;
  }
  return data;
}

AddonEnv* AddonEnv::Of(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonEnv*>(data);
}

void AddonEnv::OnCleanup(void* self) {
  auto* data = static_cast<AddonEnv*>(self);
  data->closing_ = true;
  // The objects' finalisers run after this hook (and may run after this data
  // is gone): each object forgets its environment's data here.
  std::set<LumoraRtcObjectWrap*> objects;
  objects.swap(data->objects_);
  for (LumoraRtcObjectWrap* object : objects) object->OnEnvTeardown();
  LumoraRtcObjectWrap::ReleaseEnvCallbacks(data->env_);
  LumoraRtcObjectWrap::ReleaseEnvRenderCallbacks(data->env_);
  JsEventPath::Instance().StopDeliveryOf(data->env_);
}

void AddonEnv::OnFinalize(napi_env env, void* data, void*) {
  // Normally after the clean-up hook. Should the runtime finalise the data
  // first, the clean-up happens here, and the hook must not run afterwards.
  auto* self = static_cast<AddonEnv*>(data);
  if (!self->closing_) {
    napi_remove_env_cleanup_hook(env, &AddonEnv::OnCleanup, self);
    OnCleanup(self);
  }
  delete self;
}
