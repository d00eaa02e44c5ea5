/*
 * Keeps engine calls in one mutex-guarded list, numbered as they arrive; readers get a copy that
 * later calls do not change.
 */
#include "call_recorder.h"

#include <utility>

namespace qv_engine_control {

void CallRecorder::Record(uint64_t instance, std::string name, std::vector<Value> args) {
  RecordedCall call;
  call.instance = instance;
  call.name = std::move(name);
  call.args = std::move(args);
  std::lock_guard<std::mutex> lock(mu_);
  // Numbering and appending under one lock keeps list order equal to seq order.
  call.seq = next_seq_++;
  calls_.push_back(std::move(call));
}

std::vector<RecordedCall> CallRecorder::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t CallRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

void CallRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  next_seq_ = 1;
}

}  // namespace qv_engine_control
