/*
 * Collects what a named logger writes so that a test can search it or wait for a line. LogCapture
 * attaches a sink to the logger for its own lifetime, and the sink stores each formatted message
 * as one string. The logging thread and the readers meet at lines_lock_, and each new line wakes
 * the waiters.
 */
#include "qv/test_support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "utils/spdlog/logger_helper.h"

namespace qv::test_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(lines_lock_);
    return lines_;
  }

  size_t Count(const std::string& needle) const {
    std::lock_guard<std::mutex> guard(lines_lock_);
    return CountLocked(needle);
  }

  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lines_lock_);
    // The condition is tested before the first wait, so a line that was logged earlier returns
    // true at once.
    return added_.wait_for(guard, timeout, [&] { return CountLocked(needle) > 0; });
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(lines_lock_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The formatter may end the text with a line break; it is stripped so that Text() can join
    // lines with exactly one.
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    {
      std::lock_guard<std::mutex> guard(lines_lock_);
      lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a woken waiter can take it straight away.
    added_.notify_all();
  }
  void flush_() override {}

 private:
  size_t CountLocked(const std::string& needle) const {
    size_t n = 0;
    // Counts matching lines, not matches: a line holding the needle twice adds 1.
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex lines_lock_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(const std::string& logger_name, const std::string& level_name)
    : logger_name_(logger_name), sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(qv_framework::MakeLogFormatter());
  // An empty level name leaves the logger's level as it is.
  if (!level_name.empty()) qv_framework::SetLoggerLevel(logger_name_, level_name);
  qv_framework::AddLoggerSink(logger_name_, sink_);
}

LogCapture::~LogCapture() { qv_framework::RemoveLoggerSink(logger_name_, sink_); }

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

std::string LogCapture::Text() const {
  std::string text;
  for (const auto& line : sink_->Lines()) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

size_t LogCapture::Count(const std::string& needle) const { return sink_->Count(needle); }

bool LogCapture::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  return sink_->WaitFor(needle, timeout);
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace qv::test_support
