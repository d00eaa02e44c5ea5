#pragma once
// Helpers shared by the framework tests.

#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utils/spdlog/logger_helper.h"

namespace qv_test {

// A fresh directory below the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvfw-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer
    // and not the string's constant data.
    buffer.push_back('\0');
    path_ = ::mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters because an exception
    // leaving a destructor ends the process.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string, not an
// error.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces existing contents; the data is flushed when the stream closes on return.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Continues after the end of each match, so overlaps aren't counted: aa occurs once in aaa. The
  // needle must not be empty, or the search would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Sets the last write time of `path` to `age` before now.
inline void SetAge(const std::filesystem::path& path, std::chrono::hours age) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// A local time as a system-clock time point.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                        int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 could shift the
  // result by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The process's time zone set to `tz` (a POSIX TZ text) until destruction.
// Tests run one per process, so no other thread reads the zone meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

// UTC+14 (Kiribati's Line Islands), as far from UTC as local time gets: every
// clock reading differs from UTC by 14 hours.
inline constexpr const char* kZoneUtcPlus14 = "<+14>-14";
inline constexpr std::chrono::hours kUtcPlus14Offset{14};

// A moment written with the given strftime format in UTC, shifted by `offset`.
inline std::string UtcText(std::chrono::system_clock::time_point when, std::chrono::hours offset, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// Lines a logger writes, formatted with the system's pattern.
class OstreamCapture {
 public:
  explicit OstreamCapture(std::string logger) : logger_(std::move(logger)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_formatter(qv_framework::MakeLogFormatter());
    qv_framework::AddLoggerSink(logger_, sink_);
  }
  // Detaches the sink before the members are destroyed, so the logger can't write to a stream that
  // is gone.
  ~OstreamCapture() { qv_framework::RemoveLoggerSink(logger_, sink_); }
  std::string Text() {
    sink_->flush();
    // Reads the stream without the sink's lock, so threads that log must be joined before this
    // call.
    return stream_.str();
  }

 private:
  std::string logger_;
  // Declared before the sink, which holds a reference to it, so the stream is destroyed after this
  // object's hold on the sink ends.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace qv_test
