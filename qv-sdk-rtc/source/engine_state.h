// Process-wide state of the stand-in engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "burst_runner.h"
#include "call_recorder.h"
#include "callback_registry.h"
#include "engine_answers.h"
#include "list_plans.h"

namespace qv_engine_control {

class StandInCloud;

// A collection handed out to the caller. It stays allocated after release()
// (until Reset or the instance's end) so that a second release or a late read
// is recorded instead of touching freed memory.
class HandedOut {
 public:
  virtual ~HandedOut() = default;
  bool released() const { return released_; }

 protected:
  bool released_ = false;
};

class EngineState {
 public:
  static EngineState& Get();

  CallRecorder& recorder() { return recorder_; }
  EngineAnswers& answers() { return answers_; }
  CallbackRegistry& registry() { return registry_; }
  BurstRunner& bursts() { return bursts_; }
  ListPlans& list_plans() { return list_plans_; }

  LumoraRTC::ILumoraRTCCloud* Instance();  // creates one when none exists
  void DestroyInstance();
  bool Alive() const;
  uint64_t Generation() const;

  // Keeps a handed-out collection; returns it.
  template <typename T>
  T* Keep(std::unique_ptr<T> item) {
    T* raw = item.get();
    std::lock_guard<std::mutex> lock(lists_mu_);
    lists_.push_back(std::move(item));
    return raw;
  }
  size_t Outstanding() const;
  void DropLists();

 private:
  EngineState() = default;

  CallRecorder recorder_;
  EngineAnswers answers_;
  CallbackRegistry registry_;
  BurstRunner bursts_;
  ListPlans list_plans_;

  mutable std::mutex instance_mu_;
  std::unique_ptr<StandInCloud> instance_;
  uint64_t generation_ = 0;

  mutable std::mutex lists_mu_;
  std::vector<std::unique_ptr<HandedOut>> lists_;
};

}  // namespace qv_engine_control
