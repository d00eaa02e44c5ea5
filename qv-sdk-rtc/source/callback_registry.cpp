/*
 * Tracks which calls are under way, so that a pointer can be dropped while other threads are
 * calling out. A call looks up its target under mu_, makes an InFlight that counts it in the
 * current generation, then unlocks and calls. The operations that drop a pointer take it out first
 * and then use WaitQuiet, which closes that generation and sleeps until InFlight destructors have
 * brought the older counts down. Both steps happen in one hold of the lock, so no call can pick up
 * the pointer in between.
 */
#include "callback_registry.h"

#include <algorithm>

namespace qv_engine_control {
namespace {

// How many registry calls the current thread is inside (nested firing).
thread_local int t_depth = 0;

}  // namespace

// Marks the current thread as inside a call for its lifetime. Made with the
// registry's lock held.
class CallbackRegistry::InFlight {
 public:
  explicit InFlight(CallbackRegistry& registry) : registry_(registry), generation_(registry.generation_) {
    ++registry_.in_flight_[generation_];
    ++t_depth;
  }
  // Takes mu_ itself, so the owner must have unlocked it by then. Entries that reach zero are
  // erased, leaving only generations with calls under way in the map.
  ~InFlight() {
    std::lock_guard<std::mutex> lock(registry_.mu_);
    auto it = registry_.in_flight_.find(generation_);
    if (--it->second == 0) registry_.in_flight_.erase(it);
    --t_depth;
    registry_.quiet_.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  CallbackRegistry& registry_;
  // Kept as a copy because the registry's generation may move on while the call runs, and the
  // count must go back to the entry it came from.
  const uint64_t generation_;
};

void CallbackRegistry::WaitQuiet(std::unique_lock<std::mutex>& lock) {
  // With generation_ at 3, calls counted under 0 to 3 are waited for, while calls starting during
  // the wait count under 4 and are ignored.
  const uint64_t last = generation_++;
  quiet_.wait(lock, [this, last] {
    int older = 0;
    for (auto it = in_flight_.begin(); it != in_flight_.end() && it->first <= last; ++it) older += it->second;
    return older <= t_depth;  // this thread's own calls are all older
  });
}

void CallbackRegistry::Add(LumoraRTC::ILumoraRTCCloudCallback* callback) {
  if (callback == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A second Add of the same pointer does nothing, so one Remove is enough to drop it.
  if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end()) {
    callbacks_.push_back(callback);
  }
}

void CallbackRegistry::Remove(LumoraRTC::ILumoraRTCCloudCallback* callback) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (callback == nullptr || it == callbacks_.end()) return;
  callbacks_.erase(it);
  WaitQuiet(lock);
}

void CallbackRegistry::SetLocalRender(LumoraRTC::ILumoraVideoRenderCallback* callback) {
  std::unique_lock<std::mutex> lock(mu_);
  auto* previous = local_render_;
  local_render_ = callback;
  // Setting a first renderer or the same one again drops nothing, so there is nothing to wait for.
  if (previous != nullptr && previous != callback) WaitQuiet(lock);
}

void CallbackRegistry::SetRemoteRender(const std::string& user,
                                       LumoraRTC::ILumoraVideoRenderCallback* callback) {
  std::unique_lock<std::mutex> lock(mu_);
  LumoraRTC::ILumoraVideoRenderCallback* previous = nullptr;
  auto it = remote_render_.find(user);
  if (it != remote_render_.end()) previous = it->second;
  if (callback == nullptr) {
    if (it != remote_render_.end()) remote_render_.erase(it);
  } else {
    remote_render_[user] = callback;
  }
  if (previous != nullptr && previous != callback) WaitQuiet(lock);
}

void CallbackRegistry::Clear() {
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.clear();
  local_render_ = nullptr;
  remote_render_.clear();
  WaitQuiet(lock);
}

int CallbackRegistry::ForEachCallback(
    const std::function<void(LumoraRTC::ILumoraRTCCloudCallback*)>& fn) {
  std::vector<LumoraRTC::ILumoraRTCCloudCallback*> targets;
  std::unique_lock<std::mutex> lock(mu_);
  targets = callbacks_;
  if (targets.empty()) return 0;
  // Declared after the lock, so it is destroyed first, and it also ends the count if fn throws.
  InFlight guard(*this);
  lock.unlock();
  for (auto* callback : targets) fn(callback);
  return static_cast<int>(targets.size());
}

int CallbackRegistry::WithLocalRender(
    const std::function<void(LumoraRTC::ILumoraVideoRenderCallback*)>& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  auto* target = local_render_;
  if (target == nullptr) return 0;
  InFlight guard(*this);
  lock.unlock();
  fn(target);
  return 1;
}

int CallbackRegistry::WithRemoteRender(
    const std::string& user,
    const std::function<void(LumoraRTC::ILumoraVideoRenderCallback*)>& fn) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = remote_render_.find(user);
  if (it == remote_render_.end()) return 0;
  auto* target = it->second;
  InFlight guard(*this);
  lock.unlock();
  fn(target);
  return 1;
}

size_t CallbackRegistry::CallbackCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_.size();
}

bool CallbackRegistry::HasLocalRender() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_render_ != nullptr;
}

std::vector<std::string> CallbackRegistry::RemoteRenderUsers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> users;
  for (const auto& entry : remote_render_) users.push_back(entry.first);
  return users;
}

}  // namespace qv_engine_control
