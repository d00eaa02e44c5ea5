#include "utils/spdlog/async_sink.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "utils/log_text.h"
#include "utils/thread_helper.h"

namespace qv_framework {

namespace {

constexpr auto kFailureReportInterval = std::chrono::seconds(1);
constexpr size_t kFailureTextMax = 2048;

// The sinks whose writers run. Never destroyed: sinks may still be made or
// destroyed while the process exits.
struct Writers {
  std::mutex lock;
  std::vector<AsyncSink*> live;
  bool stopped = false;  // from now on sinks start no writer
};

Writers& TheWriters() {
  static Writers* const writers = new Writers();
  return *writers;
}

// Handles of writers that do not exist in a child made by fork: kept, never
// joined (there is nothing to join).
std::vector<std::thread>& ForkOrphans() {
  static std::vector<std::thread>* const orphans = new std::vector<std::thread>();
  return *orphans;
}

// The writers run this code: they are stopped, with what waits written,
// before the process exits or the code is unloaded.
struct StopWritersAtExit {
  ~StopWritersAtExit() { AsyncSink::StopAllWriters(); }
};
StopWritersAtExit g_stop_writers_at_exit;

}  // namespace

AsyncSink::AsyncSink(spdlog::sink_ptr target) : target_(std::move(target)) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork); });
  Writers& writers = TheWriters();
  std::lock_guard<std::mutex> guard(writers.lock);
  if (writers.stopped) return;
  writers.live.push_back(this);
  running_ = true;
  try {
    writer_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: lines are written as they come.
    running_ = false;
    writers.live.pop_back();
  }
}

AsyncSink::~AsyncSink() {
  {
    Writers& writers = TheWriters();
    std::lock_guard<std::mutex> guard(writers.lock);
    writers.live.erase(std::remove(writers.live.begin(), writers.live.end(), this), writers.live.end());
  }
  StopWriter();
}

void AsyncSink::log(const spdlog::details::log_msg& msg) {
  std::unique_lock<std::mutex> lock(mutex_);
  // While the writer stops, a line waits for it to end rather than join a
  // queue it may no longer take.
  if (running_ && (stop_ || queue_.size() >= kQueueLines)) {
    ++waiting_for_room_;
    wake_.notify_one();
    room_.wait(lock, [this] { return !running_ || (!stop_ && queue_.size() < kQueueLines); });
    --waiting_for_room_;
  }
  if (!running_) {
    lock.unlock();
    target_->log(msg);
    return;
  }
  queue_.emplace_back(msg);
  ++queued_;
  if (idle_ || queue_.size() == kWakeLines) {
    idle_ = false;
    wake_.notify_one();
  }
}

void AsyncSink::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) {
    lock.unlock();
    target_->flush();
    return;
  }
  const uint64_t upto = queued_;
  if (written_ >= upto) return;  // the writer flushes after every batch
  flush_wanted_ = true;
  ++waiting_for_flush_;
  wake_.notify_one();
  done_.wait(lock, [&] { return written_ >= upto || !running_; });
  --waiting_for_flush_;
}

void AsyncSink::set_pattern(const std::string& pattern) { target_->set_pattern(pattern); }

void AsyncSink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
  target_->set_formatter(std::move(sink_formatter));
}

size_t AsyncSink::Waiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return queue_.size();
}

void AsyncSink::StopAllWriters() {
  Writers& writers = TheWriters();
  std::lock_guard<std::mutex> guard(writers.lock);
  writers.stopped = true;
  // A sink being destroyed waits for this lock before it goes.
  for (AsyncSink* sink : writers.live) sink->StopWriter();
  writers.live.clear();
}

void AsyncSink::PrepareFork() {
  Writers& writers = TheWriters();
  writers.lock.lock();
  // No writer is inside its wrapped sink while the process forks: the child
  // would find that sink's lock held, and its file's buffer half written.
  for (AsyncSink* sink : writers.live) {
    sink->write_mutex_.lock();
    sink->mutex_.lock();
  }
}

void AsyncSink::ParentAfterFork() {
  Writers& writers = TheWriters();
  for (AsyncSink* sink : writers.live) {
    sink->mutex_.unlock();
    sink->write_mutex_.unlock();
  }
  writers.lock.unlock();
}

void AsyncSink::ChildAfterFork() {
  Writers& writers = TheWriters();
  for (AsyncSink* sink : writers.live) {
    // The writer thread does not exist here, and what it was to write is its
    // parent's to write.
    ForkOrphans().push_back(std::move(sink->writer_));
    sink->running_ = false;
    sink->queue_.clear();
    sink->mutex_.unlock();
    sink->write_mutex_.unlock();
  }
  writers.live.clear();
  writers.lock.unlock();
}

void AsyncSink::StopWriter() {
  std::lock_guard<std::mutex> once(stop_mutex_);
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    wake_.notify_one();
  }
  writer_.join();
}

void AsyncSink::Run() {
  SetCurrentThreadName("qv_log_writer");
  std::vector<spdlog::details::log_msg_buffer> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriteInterval,
                   [this] { return stop_ || flush_wanted_ || queue_.size() >= kWakeLines; });
    if (queue_.empty() && !stop_ && !flush_wanted_) {
      // A whole interval without a line: sleep until one comes, then gather
      // for an interval again.
      idle_ = true;
      wake_.wait(lock, [this] { return stop_ || flush_wanted_ || !queue_.empty(); });
      idle_ = false;
      if (!stop_ && !flush_wanted_) continue;
    }
    batch.swap(queue_);
    const uint64_t upto = queued_;
    flush_wanted_ = false;
    const bool stopping = stop_;
    if (waiting_for_room_ > 0) room_.notify_all();
    lock.unlock();
    {
      std::lock_guard<std::mutex> writing(write_mutex_);
      for (const spdlog::details::log_msg_buffer& line : batch) Write(line);
      FlushTarget();
    }
    batch.clear();
    lock.lock();
    written_ = upto;
    if (waiting_for_flush_ > 0) done_.notify_all();
    if (stopping && queue_.empty()) {
      running_ = false;
      room_.notify_all();
      done_.notify_all();
      return;
    }
  }
}

void AsyncSink::Write(const spdlog::details::log_msg& msg) {
  try {
    target_->log(msg);
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  } catch (...) {
    ReportFailure("unknown failure");
  }
}

void AsyncSink::FlushTarget() {
  try {
    target_->flush();
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  } catch (...) {
    ReportFailure("unknown failure");
  }
}

void AsyncSink::ReportFailure(const char* what) {
  // The writer's failures reach standard error as a logger's would, at most
  // one a second.
  const auto now = std::chrono::steady_clock::now();
  if (last_failure_report_ != std::chrono::steady_clock::time_point{} &&
      now - last_failure_report_ < kFailureReportInterval) {
    return;
  }
  last_failure_report_ = now;
  std::fprintf(stderr, "[*** LOG ERROR ***] %s\n", PeerText(what, kFailureTextMax).c_str());
}

}  // namespace qv_framework
