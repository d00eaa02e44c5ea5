#include "utils/spdlog/logger_helper.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "log_line_formatter.h"
#include "logger_sinks.h"
#include "utils/log_text.h"
#include "utils/spdlog/async_sink.h"
#include "utils/spdlog/daily_file_sink.h"

namespace qv_framework {

namespace {

// The order follows spdlog's level numbers, because LevelNameFlag and SetLoggerLevel cast straight
// between the two: trace is 0 and prints as "verbose", critical is 5 and prints as "fatal", off is
// 6 and reads as "none".
constexpr std::array<const char*, 7> kLevelNames = {"verbose", "debug", "info", "warn", "error", "fatal", "none"};

// Prints the system's level names for %l.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = LevelName(static_cast<int>(msg.level));
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Serialises logger creation and the first attachment of a LoggerSinks, so that threads racing on
// one name share one logger and one list. It is not recursive: GetLogger has to return before
// SinksOf takes it.
std::mutex g_create_lock;

// Never destroyed: other threads may still set up logging while the process
// exits.
struct FileClockSetting {
  std::mutex lock;
  LogClock clock;
};

FileClockSetting& TheFileClock() {
  static FileClockSetting* const setting = new FileClockSetting();
  return *setting;
}

// Loggers whose flush is deferred. Never destroyed, like the clock above.
struct DeferredFlushes {
  std::mutex lock;
  std::set<std::string> names;
};

DeferredFlushes& TheDeferredFlushes() {
  static DeferredFlushes* const setting = new DeferredFlushes();
  return *setting;
}

bool FlushDeferred(const std::string& name) {
  DeferredFlushes& setting = TheDeferredFlushes();
  std::lock_guard<std::mutex> guard(setting.lock);
  return setting.names.count(name) > 0;
}

constexpr spdlog::level::level_enum kDeferredFlushLevel = spdlog::level::warn;
constexpr std::chrono::seconds kDeferredFlushInterval{1};

// Hands out a copy, so a later SetLogFileClock affects only the file sinks opened after it.
LogClock FileClock() {
  FileClockSetting& setting = TheFileClock();
  std::lock_guard<std::mutex> guard(setting.lock);
  return setting.clock;
}

// The logger's own sink list; a logger registered by other code gets one on
// first use.
std::shared_ptr<LoggerSinks> SinksOf(const std::shared_ptr<spdlog::logger>& logger) {
  std::lock_guard<std::mutex> guard(g_create_lock);
  for (auto& sink : logger->sinks()) {
    if (auto own = std::dynamic_pointer_cast<LoggerSinks>(sink)) return own;
  }
  auto own = std::make_shared<LoggerSinks>();
  logger->sinks().push_back(own);
  return own;
}

// Bytes of an error's text that standard error shows; its own words are
// short, a caller's path inside it is bounded on its own (ErrorText).
constexpr size_t kErrorTextMax = 2048;

// An error's text for standard error: a path of the caller's inside it shown
// as PeerText shows a peer's text (at most kLogPeerTextMax bytes, then its
// length), so that a huge path does not reach standard error whole.
std::string ErrorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    for (const std::filesystem::path* p : {&fs_error->path1(), &fs_error->path2()}) {
      const std::string& path = p->native();
      if (path.size() <= kLogPeerTextMax) continue;
      const size_t at = text.find(path);
      if (at != std::string::npos) text.replace(at, path.size(), PeerText(path));
    }
  }
  return PeerText(text, kErrorTextMax);
}

void ReportError(const std::exception& e) { std::cerr << ErrorText(e) << std::endl; }

}  // namespace

const char* LevelName(int level) {
  // Numbers outside the table, such as -1 or 7, read as the none level instead of indexing past
  // the end.
  if (level < 0 || level >= static_cast<int>(kLevelNames.size())) return kLevelNames[kLogLevelNone];
  return kLevelNames[static_cast<size_t>(level)];
}

// The match is exact and case-sensitive: "warn" gives 3, while "Warn" or an empty name gives
// kLogLevelNone, which SetLoggerLevel then applies like any other level.
int LevelFromName(const std::string& name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (name == kLevelNames[i]) return static_cast<int>(i);
  }
  return kLogLevelNone;
}

std::unique_ptr<spdlog::formatter> MakeLogFormatter() { return std::make_unique<LogLineFormatter>(); }

std::unique_ptr<spdlog::formatter> MakePatternLogFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  formatter->add_flag<LevelNameFlag>('l').set_pattern(kLogPattern);
  return formatter;
}

static std::shared_ptr<spdlog::logger> FindOrCreateLogger(const std::string& name);

std::shared_ptr<spdlog::logger> GetLogger(const std::string& name) {
  // Most threads log to one logger: the last one found is kept per thread,
  // which spares the registry's lock and hash on every line. Loggers are
  // never removed from the registry, so the kept one stays valid.
  thread_local std::string last_name;
  thread_local std::shared_ptr<spdlog::logger> last_logger;
  if (last_logger && last_name == name) return last_logger;
  auto found = FindOrCreateLogger(name);
  // Updated only after the lookup has succeeded, so a lookup that throws leaves the kept name and
  // logger a matching pair.
  last_name = name;
  last_logger = found;
  return found;
}

static std::shared_ptr<spdlog::logger> FindOrCreateLogger(const std::string& name) {
  if (auto found = spdlog::get(name)) return found;
  std::lock_guard<std::mutex> guard(g_create_lock);
  // Looked up again under the lock: another thread may have created the logger since the first
  // look, and register_logger throws on a duplicate name.
  if (auto found = spdlog::get(name)) return found;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<LoggerSinks>());
  logger->set_level(spdlog::level::off);
  logger->flush_on(spdlog::level::off);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code outside this layer: use that one.
    if (auto found = spdlog::get(name)) return found;
    throw;
  }
  return logger;
}

void SetLoggerLevel(const std::string& name, const std::string& level) {
  auto logger = GetLogger(name);
  const auto value = static_cast<spdlog::level::level_enum>(LevelFromName(level));
  logger->set_level(value);
  logger->flush_on(FlushDeferred(name) ? std::max(value, kDeferredFlushLevel) : value);
}

void SetLoggerFlushDeferred(const std::string& name, bool deferred) {
  if (deferred) {
    // One flusher for every logger of the process, owned (and joined at
    // exit) by the logging library's registry.
    static std::once_flag flusher;
    std::call_once(flusher, [] { spdlog::flush_every(kDeferredFlushInterval); });
  }
  DeferredFlushes& setting = TheDeferredFlushes();
  std::lock_guard<std::mutex> guard(setting.lock);
  if (deferred) {
    setting.names.insert(name);
  } else {
    setting.names.erase(name);
  }
}

void SetLoggerConsole(const std::string& name, bool enable) {
  auto sinks = SinksOf(GetLogger(name));
  std::lock_guard<std::mutex> setup(sinks->SetupLock());
  spdlog::sink_ptr console;
  if (enable) {
    console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_formatter(MakeLogFormatter());
  }
  (void)sinks->Replace(LogSinkKind::kConsole, std::move(console));
}

void SetLoggerFile(const std::string& name, const std::string& path) {
  auto sinks = SinksOf(GetLogger(name));
  std::lock_guard<std::mutex> setup(sinks->SetupLock());
  // What waits for a file's own writer is written before the file goes (a
  // new file of the same name then continues it), so only the lines of the
  // short step between the two files have none.
  sinks->flush();
  sinks->Replace(LogSinkKind::kFile, nullptr).clear();
  if (!path.empty()) {
    RemoveOldLogFiles(path, std::chrono::system_clock::now(), std::chrono::hours(kLogFileMaxAgeHours), std::cerr);
  }
  if (path.empty()) return;
  try {
    // The path as given, the one the clean-up above reads as UTF-8: file
    // names here are bytes, and a name converted to the OEM code page would
    // be another file (in a directory that may not exist).
    spdlog::sink_ptr file = std::make_shared<DailyFileSink>(path, FileClock());
    file->set_formatter(MakeLogFormatter());
    // A logger on callers' hot paths has its file written by a thread of its own.
    if (FlushDeferred(name)) file = std::make_shared<AsyncSink>(std::move(file));
    (void)sinks->Replace(LogSinkKind::kFile, std::move(file));
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

std::string LogFilePathIn(const std::string& directory, const std::string& file_name) {
  if (directory.empty()) return std::string();
  std::string path = directory;
  if (path.back() == '\\') path.pop_back();
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + file_name;
}

void AddLoggerSink(const std::string& name, spdlog::sink_ptr sink) {
  if (!sink) return;
  // Duplicates are not checked: a sink added twice gets each line twice, and RemoveLoggerSink
  // takes out one entry per call.
  SinksOf(GetLogger(name))->Add(LogSinkKind::kExtra, std::move(sink));
}

void RemoveLoggerSink(const std::string& name, const spdlog::sink_ptr& sink) {
  SinksOf(GetLogger(name))->Remove(sink);
}

// Ids count up from 1 within each logger, which leaves 0 to mean that an empty filter was refused.
// Filters run in the order added, under the sink lock, so a filter must not log to its own logger.
LogTextFilterId AddLoggerTextFilter(const std::string& name, LogTextFilter filter) {
  if (!filter) return 0;
  return SinksOf(GetLogger(name))->AddFilter(std::move(filter));
}

void RemoveLoggerTextFilter(const std::string& name, LogTextFilterId id) {
  if (id == 0) return;
  SinksOf(GetLogger(name))->RemoveFilter(id);
}

size_t CountLoggerSinks(const std::string& name, LogSinkKind kind) {
  return SinksOf(GetLogger(name))->Count(kind);
}

void SetLogFileClock(LogClock clock) {
  FileClockSetting& setting = TheFileClock();
  std::lock_guard<std::mutex> guard(setting.lock);
  setting.clock = std::move(clock);
}

bool MatchesLogFileName(const std::string& file_name, const std::string& stem, const std::string& extension) {
  // Literal form of ".*<stem>.*\<ext>" matched against the whole name.
  if (extension.empty() || file_name.size() < stem.size() + extension.size()) return false;
  // The size test above keeps this subtraction from wrapping around.
  if (file_name.compare(file_name.size() - extension.size(), extension.size(), extension) != 0) return false;
  // The first hit is enough: if it runs into the extension, later ones do too. With stem "app" and
  // ".log", both "app_2024-05-01.log" and "myapp.log" match; with stem "log", "x.log" does not,
  // since 2 + 3 exceeds 5 - 4.
  const auto at = file_name.find(stem);
  return at != std::string::npos && at + stem.size() <= file_name.size() - extension.size();
}

size_t RemoveOldLogFiles(const std::string& path, std::chrono::system_clock::time_point now,
                         std::chrono::hours max_age, std::ostream& err) {
  namespace fs = std::filesystem;
  size_t removed = 0;
  try {
    const fs::path target = fs::u8path(path);
    const std::string stem = target.stem().u8string();
    const std::string extension = target.extension().u8string();
    // Paths without an extension are not log paths of this system: keep all.
    if (extension.empty() || stem.empty()) return 0;
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const auto cutoff = now - max_age;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (!entry.is_regular_file(ec) || ec) continue;
      if (!MatchesLogFileName(entry.path().filename().u8string(), stem, extension)) continue;
      const auto written = fs::last_write_time(entry.path(), ec);
      if (ec) continue;  // one unreadable entry does not stop the pass
      const auto written_system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          written - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
      if (written_system < cutoff && fs::remove(entry.path(), ec) && !ec) ++removed;
    }
  } catch (const std::exception& e) {
    err << ErrorText(e) << std::endl;
  }
  return removed;
}

FunEntryExitLogger::FunEntryExitLogger(const std::string& logger_name, const std::string& text)
    : loggerName_(logger_name), text_(text) {
  auto logger = GetLogger(loggerName_);
  if (logger->should_log(spdlog::level::trace)) {
    logger->log(spdlog::source_loc{kSourceFile, kEnterLine, "qv_framework::FunEntryExitLogger::FunEntryExitLogger"},
                spdlog::level::trace, "{} enter", text_);
  }
}

FunEntryExitLogger::~FunEntryExitLogger() {
  try {
    auto logger = GetLogger(loggerName_);
    // The level is tested afresh, so a level change during the scope can leave an "enter" without
    // its "leave", or the reverse.
    if (logger->should_log(spdlog::level::trace)) {
      logger->log(spdlog::source_loc{kSourceFile, kLeaveLine, "qv_framework::FunEntryExitLogger::~FunEntryExitLogger"},
                  spdlog::level::trace, "{} leave", text_);
    }
  } catch (...) {
    // A destructor must not throw; losing one trace line is acceptable.
  }
}

}  // namespace qv_framework
