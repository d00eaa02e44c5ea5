// Ordered record of every engine call, shared by all threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine_control.h"

namespace qv_engine_control {

class CallRecorder {
 public:
  void Record(uint64_t instance, std::string name, std::vector<Value> args);
  std::vector<RecordedCall> Snapshot() const;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  uint64_t next_seq_ = 1;
};

}  // namespace qv_engine_control
