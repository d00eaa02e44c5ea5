#pragma once
// The formatter of kLogPattern, "[%C-%m-%d %H:%M:%S.%e][%n][%t][%l] : %v
// [%s:%#]" in local time with the system's level names, written out by
// hand: the line a pattern formatter makes, item by item in the same way,
// for a third of its work (every line of every logger is formatted here).

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>

namespace qv_framework {

class LogLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // "[YY-mm-dd HH:MM:SS" of the second last formatted.
  static constexpr size_t kDateTimeLength = 18;
  bool cached_ = false;
  std::chrono::seconds cached_second_{0};
  char date_time_[kDateTimeLength] = {};
};

}  // namespace qv_framework
