#pragma once
// The one sink a framework logger holds: the logger's real sinks, each with
// its kind, under the sink lock that also serialises every write. A flush
// runs outside that lock: a sink whose flush waits for its file (one written
// by a thread of its own) holds up only the thread that asked for it.

#include <spdlog/sinks/sink.h>

#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/spdlog/logger_helper.h"

namespace qv_framework {

class LoggerSinks final : public spdlog::sinks::sink {
 public:
  // A sink that fails (a full disk, say) must not keep the line from the
  // others: every sink is written, then the first failure is passed on to the
  // logger's error handler.
  void log(const spdlog::details::log_msg& original) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string filtered;
    spdlog::details::log_msg msg = original;
    if (!filters_.empty()) {
      filtered.assign(original.payload.data(), original.payload.size());
      for (auto& entry : filters_) filtered = entry.second(filtered);
      msg.payload = spdlog::string_view_t(filtered.data(), filtered.size());
    }
    std::exception_ptr failure;
    for (auto& entry : sinks_) {
      if (!entry.second->should_log(msg.level)) continue;
      try {
        entry.second->log(msg);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Flushes the sinks held when it is called; lines logged meanwhile by
  // other threads are not held up by it.
  void flush() override {
    std::vector<spdlog::sink_ptr> held;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held.reserve(sinks_.size());
      for (auto& entry : sinks_) held.push_back(entry.second);
    }
    std::exception_ptr failure;
    for (auto& sink : held) {
      try {
        sink->flush();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Each real sink keeps the formatter it was given when added.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Removes every sink of `kind` and then, when `added` is set, appends it,
  // as one step under the sink lock. Returns the removed sinks: they close
  // their files (a sink with a writer first writes what waits) when the
  // caller lets them go, outside the lock.
  [[nodiscard]] std::vector<spdlog::sink_ptr> Replace(LogSinkKind kind, spdlog::sink_ptr added) {
    std::vector<spdlog::sink_ptr> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto it = sinks_.begin(); it != sinks_.end();) {
        if (it->first == kind) {
          dropped.push_back(std::move(it->second));
          it = sinks_.erase(it);
        } else {
          ++it;
        }
      }
      if (added) sinks_.emplace_back(kind, std::move(added));
    }
    return dropped;
  }

  void Add(LogSinkKind kind, spdlog::sink_ptr sink) {
    std::lock_guard<std::mutex> guard(mutex_);
    sinks_.emplace_back(kind, std::move(sink));
  }

  void Remove(const spdlog::sink_ptr& sink) {
    spdlog::sink_ptr dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->second == sink) {
        dropped = std::move(it->second);
        sinks_.erase(it);
        break;
      }
    }
  }

  LogTextFilterId AddFilter(LogTextFilter filter) {
    std::lock_guard<std::mutex> guard(mutex_);
    const LogTextFilterId id = ++last_filter_id_;
    filters_.emplace_back(id, std::move(filter));
    return id;
  }

  void RemoveFilter(LogTextFilterId id) {
    LogTextFilter dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if (it->first == id) {
        dropped = std::move(it->second);
        filters_.erase(it);
        break;
      }
    }
  }

  size_t Count(LogSinkKind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& entry : sinks_) n += entry.first == kind ? 1 : 0;
    return n;
  }

  // Held for a whole set-up call so that two set-ups of one logger never
  // interleave (which could leave two file or console sinks).
  std::mutex& SetupLock() { return setup_lock_; }

 private:
  std::mutex mutex_;  // the sink lock
  std::vector<std::pair<LogSinkKind, spdlog::sink_ptr>> sinks_;
  std::vector<std::pair<LogTextFilterId, LogTextFilter>> filters_;
  LogTextFilterId last_filter_id_ = 0;
  std::mutex setup_lock_;
};

}  // namespace qv_framework
