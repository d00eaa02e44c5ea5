#include "utils/spdlog/async_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "utils/spdlog/daily_file_sink.h"
#include "utils/spdlog/logger_helper.h"

namespace {

using namespace std::chrono_literals;
using qv_framework::AsyncSink;

// Keeps the payloads it is given and counts its flushes; while closed, the
// writer that hands it a line waits.
class Recorder : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  int Flushes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }
  std::thread::id LastWriter() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_writer_;
  }
  void Close() {
    std::lock_guard<std::mutex> guard(gate_mutex_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(gate_mutex_);
      closed_ = false;
    }
    gate_.notify_all();
  }
  bool Held() {
    std::lock_guard<std::mutex> guard(gate_mutex_);
    return held_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::unique_lock<std::mutex> gate(gate_mutex_);
      held_ = closed_;
      gate_.wait(gate, [this] { return !closed_; });
      held_ = false;
    }
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    last_writer_ = std::this_thread::get_id();
  }
  void flush_() override { ++flushes_; }

 private:
  std::vector<std::string> lines_;
  int flushes_ = 0;
  std::thread::id last_writer_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool closed_ = false;
  bool held_ = false;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AsyncSinkTest, TheWriterWritesTheLinesInOrderAndFlushes) {
  auto recorder = std::make_shared<Recorder>();
  auto sink = std::make_shared<AsyncSink>(recorder);
  spdlog::logger logger("async-order", sink);
  for (int i = 0; i < 100; ++i) logger.info("line {}", i);
  ASSERT_TRUE(WaitUntil([&] { return recorder->Lines().size() == 100u; }));
  const std::vector<std::string> lines = recorder->Lines();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i));
  EXPECT_NE(recorder->LastWriter(), std::this_thread::get_id());
  EXPECT_TRUE(WaitUntil([&] { return recorder->Flushes() >= 1; }));
}

TEST(AsyncSinkTest, FlushReturnsOnceEveryLineBeforeItIsWrittenAndFlushed) {
  auto recorder = std::make_shared<Recorder>();
  auto sink = std::make_shared<AsyncSink>(recorder);
  spdlog::logger logger("async-flush", sink);
  for (int i = 0; i < 10; ++i) logger.info("x{}", i);
  logger.flush();
  EXPECT_EQ(recorder->Lines().size(), 10u);
  EXPECT_GE(recorder->Flushes(), 1);
  EXPECT_EQ(sink->Waiting(), 0u);
  // Nothing new: a flush returns at once.
  logger.flush();
  EXPECT_EQ(recorder->Lines().size(), 10u);
}

TEST(AsyncSinkTest, DestroyingTheSinkWritesWhatWaits) {
  auto recorder = std::make_shared<Recorder>();
  {
    auto sink = std::make_shared<AsyncSink>(recorder);
    spdlog::logger logger("async-destroy", sink);
    for (int i = 0; i < 500; ++i) logger.info("d{}", i);
  }
  ASSERT_EQ(recorder->Lines().size(), 500u);
  EXPECT_EQ(recorder->Lines().back(), "d499");
}

// A full queue holds the thread that logs until the writer takes lines:
// memory stays bounded while the file cannot keep up, and nothing is lost.
TEST(AsyncSinkTest, AFullQueueHoldsTheLoggingThread) {
  auto recorder = std::make_shared<Recorder>();
  auto sink = std::make_shared<AsyncSink>(recorder);
  spdlog::logger logger("async-full", sink);
  recorder->Close();
  logger.info("first");
  // The writer takes "first" and waits in the closed recorder.
  ASSERT_TRUE(WaitUntil([&] { return recorder->Held(); }));
  const int total = static_cast<int>(AsyncSink::kQueueLines) + 100;
  std::atomic<int> logged{0};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      logger.info("p{}", i);
      ++logged;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sink->Waiting() == AsyncSink::kQueueLines; }));
  EXPECT_LT(logged.load(), total);
  EXPECT_EQ(sink->Waiting(), AsyncSink::kQueueLines);
  recorder->Open();
  producer.join();
  logger.flush();
  const std::vector<std::string> lines = recorder->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(total) + 1);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "p" + std::to_string(total - 1));
}

// What process exit does: what waits is written, and from then on each line
// is written on the thread that logs it, by sinks made before and after. (In
// a child process: stopping the writers cannot be undone.)
TEST(AsyncSinkTest, AfterTheWritersStopLinesAreWrittenAsTheyCome) {
  EXPECT_EXIT(
      {
        auto recorder = std::make_shared<Recorder>();
        spdlog::logger logger("async-stop", std::make_shared<AsyncSink>(recorder));
        for (int i = 0; i < 50; ++i) logger.info("before {}", i);
        int failures = 0;
        AsyncSink::StopAllWriters();
        failures += recorder->Lines().size() == 50 ? 0 : 1;
        logger.info("after");
        failures += recorder->Lines().size() == 51 ? 0 : 2;
        failures += recorder->LastWriter() == std::this_thread::get_id() ? 0 : 4;
        auto later = std::make_shared<Recorder>();
        spdlog::logger late_logger("async-late", std::make_shared<AsyncSink>(later));
        late_logger.info("late");
        failures += later->Lines().size() == 1 && later->LastWriter() == std::this_thread::get_id() ? 0 : 8;
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child made by fork has no writer: it writes its lines itself, and both
// it and its parent go on logging.
TEST(AsyncSinkTest, AChildMadeByForkWritesItsOwnLines) {
  auto recorder = std::make_shared<Recorder>();
  auto sink = std::make_shared<AsyncSink>(recorder);
  spdlog::logger logger("async-fork", sink);
  logger.info("before");
  logger.flush();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    logger.info("in child");
    const bool ok = recorder->Lines().size() == 2 && recorder->LastWriter() == std::this_thread::get_id();
    logger.flush();
    // What only the parent's writer held is the parent's: no leak check here.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  logger.info("in parent");
  logger.flush();
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"before", "in parent"}));
  EXPECT_NE(recorder->LastWriter(), std::this_thread::get_id());
}

// Set by a fork as it begins (handlers registered later run first, so this
// one runs before the sinks prepare for the fork).
std::atomic<bool> g_fork_begun{false};
void NoteForkBegun() { g_fork_begun.store(true); }

// A fork while the writer is inside its wrapped sink waits for it to come
// out: the child finds the sink's lock free and writes its own line.
TEST(AsyncSinkTest, AForkWhileTheWriterWritesWaitsForIt) {
  auto recorder = std::make_shared<Recorder>();
  auto sink = std::make_shared<AsyncSink>(recorder);
  spdlog::logger logger("async-fork-writing", sink);
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(&NoteForkBegun, nullptr, nullptr); });
  recorder->Close();
  logger.info("held");
  ASSERT_TRUE(WaitUntil([&] { return recorder->Held(); }));
  // The writer is let out a while after the fork has begun: a fork that does
  // not wait for it is over by then, with the writer still inside.
  g_fork_begun.store(false);
  std::thread opener([&] {
    WaitUntil([] { return g_fork_begun.load(); });
    std::this_thread::sleep_for(100ms);
    recorder->Open();
  });
  const pid_t pid = fork();
  if (pid == 0) {
    logger.info("in child");
    const auto lines = recorder->Lines();
    std::_Exit(lines == std::vector<std::string>{"held", "in child"} ? 0 : 1);
  }
  opener.join();
  ASSERT_GE(pid, 0);
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child hung on the wrapped sink's lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  logger.flush();
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"held"}));
}

// A deferred logger's daily file is written by its own writer; the lines of
// a process that exits are all in the file.
TEST(AsyncSinkTest, ProcessExitWritesEveryLineOfADeferredLogger) {
  qv_test::TempDir dir;
  const std::string configured = (dir.path() / "exit.log").string();
  EXPECT_EXIT(
      {
        const std::string name = "async-exit";
        qv_framework::SetLoggerFlushDeferred(name, true);
        qv_framework::SetLoggerLevel(name, "info");
        qv_framework::SetLoggerFile(name, configured);
        for (int i = 0; i < 3000; ++i) QV_LOG_INFO(name, "exit line {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) text += qv_test::ReadFile(entry.path());
  EXPECT_EQ(qv_test::CountOf(text, "exit line "), 3000u);
  EXPECT_EQ(qv_test::CountOf(text, "exit line 2999 "), 1u);
}

TEST(AsyncSinkTest, OnlyADeferredLoggersFileHasAWriter) {
  qv_test::TempDir dir;
  const std::string deferred = "async-file-deferred";
  const std::string plain = "async-file-plain";
  qv_framework::SetLoggerFlushDeferred(deferred, true);
  for (const std::string& name : {deferred, plain}) {
    qv_framework::SetLoggerLevel(name, "info");
    qv_framework::SetLoggerFile(name, (dir.path() / (name + ".log")).string());
    EXPECT_EQ(qv_framework::CountLoggerSinks(name, qv_framework::LogSinkKind::kFile), 1u);
    QV_LOG_INFO(name, "one line");
  }
  // The plain logger flushes every line itself; the deferred one on request.
  qv_framework::GetLogger(deferred)->flush();
  for (const std::string& name : {deferred, plain}) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind(name + "_", 0) == 0) text += qv_test::ReadFile(entry.path());
    }
    EXPECT_EQ(qv_test::CountOf(text, "one line"), 1u) << name;
    qv_framework::SetLoggerFile(name, "");
  }
  qv_framework::SetLoggerFlushDeferred(deferred, false);
}

}  // namespace
