#pragma once
// Logging set-up on named spdlog loggers: level names, the one line pattern,
// console and daily-file output, old-file removal, and entry/exit traces.
//
// A logger made here has one sink of its own that holds the logger's real
// sinks under one lock, so sinks can be swapped while other threads log.

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "utils/framework_codes.h"

namespace qv_framework {

// Every sink added here formats with this pattern (local time); %l prints
// the level names below.
constexpr const char* kLogPattern = "[%C-%m-%d %H:%M:%S.%e][%n][%t][%l] : %v [%s:%#]";

// "verbose", "debug", "info", "warn", "error", "fatal", "none" for 0..6;
// "none" for anything else.
const char* LevelName(int level);
// The level of an exact level name; kLogLevelNone for any other text.
int LevelFromName(const std::string& name);

// A formatter for kLogPattern with the system's level names, written for
// the one pattern (every sink added here uses it).
std::unique_ptr<spdlog::formatter> MakeLogFormatter();
// The logging library's own pattern formatter for kLogPattern with the
// system's level names: the lines MakeLogFormatter's must equal (tests,
// benchmarks).
std::unique_ptr<spdlog::formatter> MakePatternLogFormatter();

// The registered logger of that name; when none exists one is created
// without sinks, at level "none" and flush level "none", and registered.
// Safe to call from many threads at once.
std::shared_ptr<spdlog::logger> GetLogger(const std::string& name);

// A logger looked up once by name and held from then on: a line logged
// through it costs no registry lookup. Loggers are never removed from the
// registry, so the held one stays the logger of that name.
class LoggerRef {
 public:
  explicit LoggerRef(const std::string& name) : name_(name), logger_(GetLogger(name)) {}
  const std::string& name() const { return name_; }
  const std::shared_ptr<spdlog::logger>& get() const { return logger_; }
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

// What QV_LOG logs to: a held logger as it is, a name through GetLogger.
inline const std::shared_ptr<spdlog::logger>& ResolveLogger(const LoggerRef& ref) { return ref.get(); }
inline std::shared_ptr<spdlog::logger> ResolveLogger(const std::string& name) { return GetLogger(name); }

// Sets level and flush level from a level name (unknown names: "none"). A
// logger whose flush is deferred (below) is flushed at once only from "warn" up.
void SetLoggerLevel(const std::string& name, const std::string& level);
// Whether the logger's lines below "warn" may wait rather than be written at
// once. Its daily file is then written by a thread of its own (AsyncSink):
// a logging thread only queues its line, and the file receives the lines in
// their order within about kWriteInterval; a line at "warn" or above is
// still written at once, with every line before it (its thread waits for
// that), and so is everything at process exit. Other sinks (the console)
// are flushed within about a second by the logging library's flusher thread,
// started by the first deferral. Lines are never dropped, but a crash can
// lose the last second of them. For loggers written on callers' hot paths,
// so that no caller formats, writes or waits for the file. The flush level
// follows with the next SetLoggerLevel, the file's writer with the next
// SetLoggerFile; both hold through later ones.
void SetLoggerFlushDeferred(const std::string& name, bool deferred);
// Removes the logger's console sink and, when `enable`, adds a new one.
void SetLoggerConsole(const std::string& name, bool enable);
// Removes the logger's file sink, removes old log files beside `path` (UTF-8)
// and, when `path` is not empty, adds a daily file sink for it. Failures are
// written to standard error; the directory is never created.
void SetLoggerFile(const std::string& name, const std::string& path);

// The path of a log file in a caller's log directory: the directory, one
// "/", the file name. A trailing "\" (the separator of the callers' original
// platform) or "/" of the directory is that separator. An empty directory
// gives "" (no file).
std::string LogFilePathIn(const std::string& directory, const std::string& file_name);

// Extra sinks (log capture in tests); the set-up functions leave them alone.
void AddLoggerSink(const std::string& name, spdlog::sink_ptr sink);
void RemoveLoggerSink(const std::string& name, const spdlog::sink_ptr& sink);

// A rewrite of every message of a logger before any of its sinks sees it
// (secret masking). Filters run in the order added, under the logger's sink
// lock: a filter must not log.
using LogTextFilter = std::function<std::string(std::string_view)>;
using LogTextFilterId = uint64_t;
LogTextFilterId AddLoggerTextFilter(const std::string& name, LogTextFilter filter);
void RemoveLoggerTextFilter(const std::string& name, LogTextFilterId id);

enum class LogSinkKind { kConsole, kFile, kExtra };
// Number of sinks of a kind the logger holds.
size_t CountLoggerSinks(const std::string& name, LogSinkKind kind);

// Clock of the daily file sinks that SetLoggerFile creates (tests); an empty
// function restores the system clock.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void SetLogFileClock(LogClock clock);

// Old-file removal as SetLoggerFile does it: deletes the regular files in the
// directory of `path` whose names contain the path's stem followed later by
// its extension at the end (both taken literally) and whose last write time
// is more than `max_age` before `now`. Unreadable entries are skipped; a
// directory that cannot be read is reported on `err`. Returns the number of
// files deleted.
size_t RemoveOldLogFiles(const std::string& path, std::chrono::system_clock::time_point now,
                         std::chrono::hours max_age, std::ostream& err);
// The name test of RemoveOldLogFiles (`extension` with its leading dot).
bool MatchesLogFileName(const std::string& file_name, const std::string& stem, const std::string& extension);

// Traces entry into and exit from a scope at level 0 ("{} enter"/"{} leave").
class FunEntryExitLogger {
 public:
  // Source location the trace lines carry: the scope object's own.
  static constexpr const char* kSourceFile = "logger_helper.h";
  static constexpr int kEnterLine = 268;
  static constexpr int kLeaveLine = 271;

  FunEntryExitLogger(const std::string& logger_name, const std::string& text);
  ~FunEntryExitLogger();
  FunEntryExitLogger(const FunEntryExitLogger&) = delete;
  FunEntryExitLogger& operator=(const FunEntryExitLogger&) = delete;

 private:
  std::string loggerName_;
  std::string text_;
};

}  // namespace qv_framework

using qv_framework::GetLogger;
using qv_framework::SetLoggerConsole;
using qv_framework::SetLoggerFile;
using qv_framework::SetLoggerLevel;

// The shape of every logging call: find the logger (by name, or the one a
// LoggerRef holds), skip when the level is off, log with the call's source
// location and "{}" placeholders.
#define QV_LOG(logger_name, lvl, ...)                                                                \
  do {                                                                                               \
    auto&& qv_log_logger_ = ::qv_framework::ResolveLogger(logger_name);                              \
    if (qv_log_logger_->should_log(static_cast<spdlog::level::level_enum>(lvl))) {                   \
      qv_log_logger_->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                          static_cast<spdlog::level::level_enum>(lvl), __VA_ARGS__);                 \
    }                                                                                                \
  } while (0)

#define QV_LOG_VERBOSE(logger_name, ...) QV_LOG(logger_name, ::qv_framework::kLogLevelVerbose, __VA_ARGS__)
#define QV_LOG_DEBUG(logger_name, ...) QV_LOG(logger_name, ::qv_framework::kLogLevelDebug, __VA_ARGS__)
#define QV_LOG_INFO(logger_name, ...) QV_LOG(logger_name, ::qv_framework::kLogLevelInfo, __VA_ARGS__)
#define QV_LOG_WARN(logger_name, ...) QV_LOG(logger_name, ::qv_framework::kLogLevelWarn, __VA_ARGS__)
#define QV_LOG_ERROR(logger_name, ...) QV_LOG(logger_name, ::qv_framework::kLogLevelError, __VA_ARGS__)
