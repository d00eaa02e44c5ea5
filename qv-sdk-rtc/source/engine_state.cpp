#include "engine_state.h"

#include <utility>

#include "standin_cloud.h"

namespace qv_engine_control {

EngineState& EngineState::Get() {
  // Never destroyed: engine threads and the add-on's own exit-time code may
  // still reach the engine while static objects are being torn down.
  static EngineState& state = *new EngineState();
  return state;
}

LumoraRTC::ILumoraRTCCloud* EngineState::Instance() {
  std::lock_guard<std::mutex> lock(instance_mu_);
  if (!instance_) {
    ++generation_;
    instance_ = std::make_unique<StandInCloud>(*this, generation_);
  }
  return instance_.get();
}

void EngineState::DestroyInstance() {
  std::unique_ptr<StandInCloud> dying;
  {
    std::lock_guard<std::mutex> lock(instance_mu_);
    dying = std::move(instance_);
  }
  if (!dying) return;
  // No engine thread may be inside a callback object once we return: the
  // caller deletes them next.
  registry_.Clear();
  DropLists();
}

bool EngineState::Alive() const {
  std::lock_guard<std::mutex> lock(instance_mu_);
  return instance_ != nullptr;
}

uint64_t EngineState::Generation() const {
  std::lock_guard<std::mutex> lock(instance_mu_);
  return generation_;
}

size_t EngineState::Outstanding() const {
  std::lock_guard<std::mutex> lock(lists_mu_);
  size_t n = 0;
  for (const auto& item : lists_) {
    if (!item->released()) ++n;
  }
  return n;
}

void EngineState::DropLists() {
  std::vector<std::unique_ptr<HandedOut>> dropped;
  std::lock_guard<std::mutex> lock(lists_mu_);
  dropped.swap(lists_);
}

}  // namespace qv_engine_control
