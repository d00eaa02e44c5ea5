#pragma once
// Daily log file: "<base>_YYYY-MM-DD<ext>", opened for appending, switched
// when a line is written at or after the next 23:59 local time. A new file is
// readable by its owner only, and a symbolic link at the file's name is
// refused rather than followed.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv_framework {

class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kRotationHour = 23;
  static constexpr int kRotationMinute = 59;
  // Permission bits of a newly created log file (before the umask).
  static constexpr unsigned kLogFileMode = 0600;
  // The file's write buffer: a flush writes what gathered in it. It holds
  // more than a second of a busy logger's lines, so that between the
  // deferred flushes (SetLoggerFlushDeferred) no writing thread makes the
  // system call.
  static constexpr size_t kFileBufferBytes = 256 * 1024;

  // Opens the file for the clock's current date; throws spdlog::spdlog_ex
  // when it cannot be opened (its directory is never created).
  explicit DailyFileSink(std::string base_filename, Clock clock = Clock());
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // The file now being written.
  std::string CurrentFileName();

  // "{}_{:04d}-{:02d}-{:02d}{}": the base name with the date before the
  // extension (the part from the last "."; none when the only dot leads).
  static std::string FileNameFor(const std::string& base_filename, const std::tm& local_date);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::chrono::system_clock::time_point Now() const;
  std::chrono::system_clock::time_point NextRotation(std::chrono::system_clock::time_point now) const;
  void Open(std::chrono::system_clock::time_point now);

  const std::string base_filename_;
  const Clock clock_;
  // An open file and the buffer it writes through, which must outlive it.
  struct OpenFile {
    std::unique_ptr<char[]> buffer;
    std::FILE* file = nullptr;
    ~OpenFile() {
      if (file != nullptr) std::fclose(file);
    }
  };
  std::unique_ptr<OpenFile> file_;
  std::string file_name_;
  std::chrono::system_clock::time_point rotation_;
};

}  // namespace qv_framework
