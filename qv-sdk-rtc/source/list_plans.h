// How the stand-in's device manager and handed-out lists behave beyond their
// configured entries: getCount answers that change from read to read, and a
// device manager that is missing. Set by tests through engine_control_lists.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine_control_lists.h"

namespace qv_engine_control {

// The getCount answers of one handed-out list.
class CountPlan {
 public:
  CountPlan() = default;
  CountPlan(std::vector<uint32_t> counts, uint32_t entries)
      : counts_(std::move(counts)), entries_(entries) {}
  // The answer to the next getCount.
  uint32_t Next();

 private:
  std::vector<uint32_t> counts_;
  uint32_t entries_ = 0;
  size_t reads_ = 0;
};

class ListPlans {
 public:
  void SetCounts(ListKind kind, std::vector<uint32_t> counts);
  CountPlan PlanFor(ListKind kind, uint32_t entries) const;
  void SetManagerNull(bool null_manager);
  bool ManagerNull() const;
  void Restore();

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> device_counts_;
  std::vector<uint32_t> source_counts_;
  bool manager_null_ = false;
};

}  // namespace qv_engine_control
