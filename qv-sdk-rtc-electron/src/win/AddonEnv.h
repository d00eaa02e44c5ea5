// The add-on's data of one JavaScript environment (the main thread, a Worker,
// a reloaded window), one per load of the module into that environment.
//
// It lives in the environment's instance data and is released by that
// environment's clean-up: nothing in it is ever touched from another
// environment's thread, and nothing in it outlives its environment. Engine
// threads never reach it.
//
// At the environment's clean-up (while the environment is still whole), in
// this order: every live object of the environment is told (OnEnvTeardown),
// the engine callback objects and render callbacks the environment
// registered are unregistered, and the event delivery stops if this
// environment's callback is the one set.
#pragma once

#include <napi.h>

#include <set>

class LumoraRtcObjectWrap;

class AddonEnv {
 public:
  // Module entry: creates the environment's data for this load and arms its
  // clean-up. Null when the environment refused it (the error is logged).
  static AddonEnv* Attach(napi_env env);
  // The data of the environment a handler runs in (null only before Attach).
  static AddonEnv* Of(napi_env env);

  napi_env env() const { return env_; }
  // True from the start of the environment's clean-up on: no new thread-safe
  // function, reference or thread may be created for it then.
  bool closing() const { return closing_; }

  // The environment's live objects (constructor adds, destructor removes
  // until the clean-up has told the object). Its JavaScript thread only.
  void AddObject(LumoraRtcObjectWrap* object) { objects_.insert(object); }
  void RemoveObject(LumoraRtcObjectWrap* object) { objects_.erase(object); }

  AddonEnv(const AddonEnv&) = delete;
  AddonEnv& operator=(const AddonEnv&) = delete;

 private:
  explicit AddonEnv(napi_env env) : env_(env) {}
  ~AddonEnv() = default;

  static void OnCleanup(void* self);
  static void OnFinalize(napi_env env, void* data, void* hint);

  const napi_env env_;
  bool closing_ = false;
  std::set<LumoraRtcObjectWrap*> objects_;
};
