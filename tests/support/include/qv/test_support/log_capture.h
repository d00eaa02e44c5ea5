#pragma once
// Records the lines a named logger writes, formatted with the system's line
// pattern, so tests can assert on log text (for example that a credential
// never appears in the clear).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qv::test_support {

class LogCapture {
 public:
  // Attaches to the logger `logger_name` (created if missing) until
  // destroyed. A non-empty `level_name` is set as the logger's level first
  // (the default lets every line through); "" leaves the level alone.
  explicit LogCapture(const std::string& logger_name, const std::string& level_name = "verbose");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line recorded so far, without line ends, oldest first.
  std::vector<std::string> Lines() const;
  // The recorded lines joined with "\n".
  std::string Text() const;
  // Number of recorded lines that contain `needle`.
  size_t Count(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }
  // Waits until a line containing `needle` is recorded or the deadline
  // passes; returns whether it was.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const;
  void Clear();

  const std::string& logger_name() const { return logger_name_; }

 private:
  class Sink;
  std::string logger_name_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qv::test_support
