#pragma once
// A sink written by a thread of its own: the threads that log copy each line
// into a queue and go on, and the writer hands the lines to the sink it wraps
// (a daily file) and flushes it. For loggers on callers' hot paths, so that
// no caller formats, writes or waits for the file.
//
// - Order: lines reach the wrapped sink in the order they were queued.
// - Memory: at most kQueueLines lines wait; a thread that finds the queue
//   full waits until the writer has taken them.
// - Timing: the writer takes what waits every kWriteInterval (at once when
//   kWakeLines wait), writes it and flushes the wrapped sink; after a whole
//   interval without a line it sleeps until the next one comes.
// - flush() returns once every line queued before it is written and the
//   wrapped sink flushed.
// - Nothing is lost: the destructor writes what waits before it joins the
//   writer, and so does StopAllWriters, which runs when the process exits
//   (or this code is unloaded); from then on each line is written to the
//   wrapped sink on the thread that logs it. So does a child made by fork,
//   which has no writer (the lines its parent had queued are the parent's).
//
// Threads: "qv_log_writer" (writer_), started by the constructor and joined
// by the destructor or StopAllWriters.

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_framework {

class AsyncSink final : public spdlog::sinks::sink {
 public:
  static constexpr size_t kQueueLines = 4096;
  static constexpr size_t kWakeLines = 1024;
  static constexpr std::chrono::milliseconds kWriteInterval{200};

  // `target` is written by the writer only (and by logging threads once the
  // writer has stopped); it must not be null.
  explicit AsyncSink(spdlog::sink_ptr target);
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // Passed on to the wrapped sink.
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

  const spdlog::sink_ptr& target() const { return target_; }
  // Lines queued and not yet taken by the writer (tests).
  size_t Waiting();

  // Writes what waits in every AsyncSink, joins their writers, and makes
  // these and every AsyncSink made later write on the logging threads.
  // Runs by itself when the process exits; any thread may call it.
  static void StopAllWriters();

 private:
  void Run();
  // Ends the writer after it has written every queued line; returns once it
  // is joined. Does nothing when it has already ended.
  void StopWriter();
  // Hands lines to the wrapped sink, reporting failures without throwing.
  void Write(const spdlog::details::log_msg& msg);
  void FlushTarget();
  void ReportFailure(const char* what);
  // fork(): every sink's locks are held across it (so no writer is inside
  // the wrapped sink), and the child's sinks lose their writer.
  static void PrepareFork();
  static void ParentAfterFork();
  static void ChildAfterFork();

  const spdlog::sink_ptr target_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the writer waits here
  std::condition_variable room_;  // logging threads wait here for room
  std::condition_variable done_;  // flush() waits here
  std::vector<spdlog::details::log_msg_buffer> queue_;
  uint64_t queued_ = 0;   // lines queued so far
  uint64_t written_ = 0;  // of these, written and flushed
  bool running_ = false;  // the writer takes lines; false: write directly
  bool stop_ = false;
  bool flush_wanted_ = false;
  bool idle_ = false;  // the writer sleeps until a line comes
  size_t waiting_for_room_ = 0;
  size_t waiting_for_flush_ = 0;
  std::mutex stop_mutex_;  // one StopWriter at a time
  // Held by the writer while it writes a batch and flushes the wrapped sink
  // (taken before mutex_ where both are).
  std::mutex write_mutex_;
  std::thread writer_;
  std::chrono::steady_clock::time_point last_failure_report_{};  // writer only
};

}  // namespace qv_framework
