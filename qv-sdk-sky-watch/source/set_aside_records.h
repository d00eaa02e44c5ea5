// Records of main types that are not logged in, kept apart from the
// transport path's buffer until their main type logs in again, so that they
// do not hold up the records of the types that are logged in (the worker
// hands over one record a pass, and each of these would cost a pass).
//
// Filled and emptied by the transport worker; cleared by whoever stops it.
// Its own lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "stats_data.h"

namespace qv_sky_watch {

class SetAsideRecords {
 public:
  // At most `max` records are kept.
  explicit SetAsideRecords(size_t max) : max_(max) {}
  SetAsideRecords(const SetAsideRecords&) = delete;
  SetAsideRecords& operator=(const SetAsideRecords&) = delete;

  // Keeps the record under its main type; false (the record not kept) when
  // `max` records are kept already.
  bool Add(const StatsData& record);

  // Takes out, in the order they were kept, the records of every main type
  // for which `ready` holds now. `ready` is called without the lock.
  std::vector<StatsData> TakeReady(const std::function<bool(int mainType)>& ready);

  // Drops every record; returns how many there were.
  size_t Clear();

  size_t Count() const;

 private:
  const size_t max_;
  mutable std::mutex lock_;
  std::map<int, std::deque<StatsData>> by_type_;  // under lock_
  size_t count_ = 0;                              // under lock_
};

}  // namespace qv_sky_watch
