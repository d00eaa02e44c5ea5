/*
 * Stress tests that hit the logger helpers from several threads and then check the state left
 * behind. Threads line up at a StartGate, run their calls and are joined before shared results are
 * read. The tests cover creation of a logger by name, repeated file and console set-up, and
 * logging while sinks are being changed. Loggers are looked up by name and outlive a single call,
 * so the tests use different names to stay apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_util.h"
#include "utils/spdlog/daily_file_sink.h"
#include "utils/spdlog/logger_helper.h"

namespace {

using qv_framework::LogSinkKind;
constexpr int kThreads = 8;

// Releases all threads at once so that their calls overlap.
class StartGate {
 public:
  // The arrival is counted before spinning; otherwise OpenWhen would wait for a count that never
  // comes.
  void Arrive() {
    ready_.fetch_add(1);
    while (!open_.load()) std::this_thread::yield();
  }
  // Blocks until n threads have arrived, so n must not exceed the number of threads that call
  // Arrive. The gate never closes again, which is why a new one is made for each race.
  void OpenWhen(int n) {
    while (ready_.load() < n) std::this_thread::yield();
    open_.store(true);
  }

 private:
  std::atomic<int> ready_{0};
  std::atomic<bool> open_{false};
};

TEST(LoggerStressTest, ConcurrentFindOrCreateGivesOneLogger) {
  for (int round = 0; round < 20; ++round) {
    // A new name per round makes the logger absent at the start, so creation itself is raced 20
    // times.
    const std::string name = "race-" + std::to_string(round);
    StartGate gate;
    // Sized up front so that each thread writes its own slot and no lock is needed.
    std::vector<std::shared_ptr<spdlog::logger>> got(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        gate.Arrive();
        try {
          got[i] = qv_framework::GetLogger(name);
        } catch (...) {
          // An exception leaving a thread function would end the process, so it is counted and
          // checked after the join.
          ++failures;
        }
      });
    }
    gate.OpenWhen(kThreads);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Compares pointers: all eight callers must hold the same logger object.
    for (const auto& logger : got) EXPECT_EQ(logger, got[0]);
  }
}

TEST(LoggerStressTest, ConcurrentSetUpNeverDuplicatesSinks) {
  qv_test::TempDir dir;
  const std::string name = "setup-race";
  const std::string path = (dir.path() / "race.log").string();
  qv_framework::SetLoggerLevel(name, "info");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int n = 0;
    while (!stop.load()) QV_LOG_INFO(name, "during {}", n++);
  });
  StartGate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.Arrive();
      for (int k = 0; k < 20; ++k) {
        // Four even threads make 80 calls with the same path, while four odd ones keep the console
        // off. One file sink must remain.
        if (i % 2 == 0) {
          qv_framework::SetLoggerFile(name, path);
        } else {
          // Console sinks are switched on and off; the last call leaves it off.
          qv_framework::SetLoggerConsole(name, false);
        }
        qv_framework::SetLoggerLevel(name, "info");
      }
    });
  }
  gate.OpenWhen(kThreads);
  for (auto& t : threads) t.join();
  stop.store(true);
  writer.join();
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 1u);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kConsole), 0u);
  QV_LOG_INFO(name, "the final line");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string text = qv_test::ReadFile(qv_framework::DailyFileSink::FileNameFor(path, local));
  // A second sink on the same file would write the line twice and give 2 here.
  EXPECT_EQ(qv_test::CountOf(text, "the final line"), 1u);
}

TEST(LoggerStressTest, ConcurrentConsoleSetUpLeavesOneSink) {
  const std::string name = "console-race";
  StartGate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      gate.Arrive();
      for (int k = 0; k < 50; ++k) qv_framework::SetLoggerConsole(name, true);
    });
  }
  gate.OpenWhen(kThreads);
  for (auto& t : threads) t.join();
  // 8 threads times 50 calls ask for the console 400 times, yet one sink may exist.
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kConsole), 1u);
}

TEST(LoggerStressTest, LoggingWhileSinksChange) {
  const std::string name = "log-while-change";
  qv_framework::SetLoggerLevel(name, "verbose");
  // This sink is attached separately and has to survive the file and console changes below.
  qv_test::OstreamCapture capture(name);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  constexpr int kLines = 500;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kLines; ++n) {
        qv_framework::FunEntryExitLogger scope(name, "[w" + std::to_string(w) + "]");
      }
    });
  }
  std::thread changer([&] {
    while (!stop.load()) {
      qv_framework::SetLoggerFile(name, "");
      qv_framework::SetLoggerConsole(name, false);
    }
  });
  for (auto& t : writers) t.join();
  // The changer stops after the writers are done, so sink changes can overlap the whole run.
  stop.store(true);
  changer.join();
  const std::string text = capture.Text();
  for (int w = 0; w < 4; ++w) {
    // A lost line gives fewer than 500 for that writer, a doubled one more.
    EXPECT_EQ(qv_test::CountOf(text, "[w" + std::to_string(w) + "] enter"), static_cast<size_t>(kLines));
  }
}

}  // namespace
