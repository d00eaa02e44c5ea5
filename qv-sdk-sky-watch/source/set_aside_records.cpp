#include "set_aside_records.h"

#include <iterator>

namespace qv_sky_watch {

bool SetAsideRecords::Add(const StatsData& record) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ >= max_) return false;
  by_type_[record.mainType].push_back(record);
  ++count_;
  return true;
}

std::vector<StatsData> SetAsideRecords::TakeReady(const std::function<bool(int)>& ready) {
  std::vector<int> types;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : by_type_) types.push_back(entry.first);
  }
  std::vector<StatsData> out;
  for (const int type : types) {
    if (!ready(type)) continue;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = by_type_.find(type);
    if (it == by_type_.end()) continue;
    out.insert(out.end(), std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    count_ -= it->second.size();
    by_type_.erase(it);
  }
  return out;
}

size_t SetAsideRecords::Clear() {
  std::map<int, std::deque<StatsData>> old;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old.swap(by_type_);
    dropped = count_;
    count_ = 0;
  }
  return dropped;
}

size_t SetAsideRecords::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

}  // namespace qv_sky_watch
