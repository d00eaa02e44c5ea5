#include "utils/spdlog/daily_file_sink.h"

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/log_text.h"

namespace qv_framework {

namespace {

std::tm LocalTm(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// Splits at the last "."; a name whose only dot leads (".log") or that sits in
// a directory part has no extension.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return {name, std::string()};
  const auto slash = name.find_last_of('/');
  if (slash != std::string::npos && slash >= dot - 1) return {name, std::string()};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

DailyFileSink::DailyFileSink(std::string base_filename, Clock clock)
    : base_filename_(std::move(base_filename)), clock_(std::move(clock)) {
  const auto now = Now();
  Open(now);
  rotation_ = NextRotation(now);
}

DailyFileSink::~DailyFileSink() = default;

std::string DailyFileSink::CurrentFileName() {
  std::lock_guard<std::mutex> guard(mutex_);
  return file_name_;
}

std::string DailyFileSink::FileNameFor(const std::string& base_filename, const std::tm& local_date) {
  const auto parts = SplitExtension(base_filename);
  return fmt::format("{}_{:04d}-{:02d}-{:02d}{}", parts.first, local_date.tm_year + 1900, local_date.tm_mon + 1,
                     local_date.tm_mday, parts.second);
}

std::chrono::system_clock::time_point DailyFileSink::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point DailyFileSink::NextRotation(std::chrono::system_clock::time_point now) const {
  std::tm date = LocalTm(now);
  date.tm_hour = kRotationHour;
  date.tm_min = kRotationMinute;
  date.tm_sec = 0;
  date.tm_isdst = -1;
  auto rotation = std::chrono::system_clock::from_time_t(std::mktime(&date));
  if (rotation > now) return rotation;
  // Next day at 23:59, computed on the calendar so that DST changes hold.
  date = LocalTm(now);
  date.tm_mday += 1;
  date.tm_hour = kRotationHour;
  date.tm_min = kRotationMinute;
  date.tm_sec = 0;
  date.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&date));
}

void DailyFileSink::Open(std::chrono::system_clock::time_point now) {
  const std::string name = FileNameFor(base_filename_, LocalTm(now));
  // Owner-only, and never through a link planted at the file's name: a log
  // holds what the process saw.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    // The name comes from the caller: bounded, so that a huge one does not
    // reach standard error whole.
    throw spdlog::spdlog_ex(
        fmt::format("Failed opening file {} for writing: {}", PeerText(name), std::strerror(error)));
  }
  // Lines of a logger whose flush is deferred gather here between flushes.
  // The buffer is given, not only its size: without one the C library
  // takes the size as a hint and uses a block of its own choice (4 KiB).
  auto opened = std::make_unique<OpenFile>();
  opened->file = file;
  opened->buffer = std::make_unique<char[]>(kFileBufferBytes);
  std::setvbuf(file, opened->buffer.get(), _IOFBF, kFileBufferBytes);
  file_ = std::move(opened);  // closes the previous file, if any
  file_name_ = name;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = Now();
  std::string rotation_error;
  if (now >= rotation_) {
    rotation_ = NextRotation(now);
    // When the new file cannot be opened the old one stays in use until the
    // next rotation: the line is kept and the failure reported after it.
    try {
      Open(now);
    } catch (const spdlog::spdlog_ex& e) {
      rotation_error = e.what();
    }
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (file_ && std::fwrite(formatted.data(), 1, formatted.size(), file_->file) != formatted.size()) {
    throw spdlog::spdlog_ex(fmt::format("Failed writing to file {}", PeerText(file_name_)));
  }
  if (!rotation_error.empty()) throw spdlog::spdlog_ex(rotation_error);
}

void DailyFileSink::flush_() {
  if (file_) std::fflush(file_->file);
}

}  // namespace qv_framework
