#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "utils/spdlog/logger_helper.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 3000;

// Per thread, the line numbers found in each file of the directory, checking
// that each thread's lines come in the order it logged them.
std::map<std::string, std::array<std::set<int>, kThreads>> LinesByFile(const std::filesystem::path& dir) {
  const std::regex line(R"(\] : t(\d+) n(\d+) \[)");
  std::map<std::string, std::array<std::set<int>, kThreads>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto& found = out[entry.path().filename().string()];
    std::istringstream text(qv_test::ReadFile(entry.path()));
    std::array<int, kThreads> next{};
    for (std::string l; std::getline(text, l);) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      const int t = std::stoi(m[1].str());
      const int n = std::stoi(m[2].str());
      EXPECT_GE(n, next[static_cast<size_t>(t)]) << entry.path() << ": " << l;
      next[static_cast<size_t>(t)] = n + 1;
      found[static_cast<size_t>(t)].insert(n);
    }
  }
  return out;
}

// Threads log through a deferred logger while another flushes it: every
// line reaches the file, each thread's in the order it logged them.
TEST(AsyncSinkStressTest, LinesOfManyThreadsWhileFlushesRun) {
  qv_test::TempDir dir;
  const std::string name = "async-stress";
  qv_framework::SetLoggerFlushDeferred(name, true);
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, (dir.path() / "m.log").string());
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) QV_LOG_INFO(name, "t{} n{}", t, i);
      --running;
    });
  }
  std::thread flusher([&] {
    while (running.load() > 0) qv_framework::GetLogger(name)->flush();
  });
  for (auto& th : threads) th.join();
  flusher.join();
  QV_LOG_WARN(name, "last");  // written at once, with everything before it
  const auto files = LinesByFile(dir.path());
  ASSERT_EQ(files.size(), 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(files.begin()->second[static_cast<size_t>(t)].size(), size_t{kLines}) << t;
  qv_framework::SetLoggerFile(name, "");
  qv_framework::SetLoggerFlushDeferred(name, false);
}

// The file changes while threads log: the lines logged before the change
// are all in the first file and those logged after it in the second (those
// of the step between the two files have none, as for any logger).
TEST(AsyncSinkStressTest, LinesBeforeAndAfterAFileChangeReachTheirFiles) {
  qv_test::TempDir dir;
  const std::string name = "async-stress-move";
  qv_framework::SetLoggerFlushDeferred(name, true);
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, (dir.path() / "first.log").string());
  std::array<std::atomic<int>, kThreads> logged{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        QV_LOG_INFO(name, "t{} n{}", t, i);
        logged[static_cast<size_t>(t)].store(i + 1);
      }
    });
  }
  auto least = [&] {
    int n = kLines;
    for (auto& l : logged) n = std::min(n, l.load());
    return n;
  };
  while (least() < kLines / 4) std::this_thread::yield();
  std::array<int, kThreads> before{};
  for (int t = 0; t < kThreads; ++t) before[static_cast<size_t>(t)] = logged[static_cast<size_t>(t)].load();
  qv_framework::SetLoggerFile(name, (dir.path() / "second.log").string());
  std::array<int, kThreads> after{};
  for (int t = 0; t < kThreads; ++t) after[static_cast<size_t>(t)] = logged[static_cast<size_t>(t)].load();
  for (auto& th : threads) th.join();
  qv_framework::GetLogger(name)->flush();
  auto files = LinesByFile(dir.path());
  std::array<std::set<int>, kThreads>* first = nullptr;
  std::array<std::set<int>, kThreads>* second = nullptr;
  for (auto& [file, found] : files) (file.rfind("first_", 0) == 0 ? first : second) = &found;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (size_t t = 0; t < kThreads; ++t) {
    for (int n = 0; n < before[t]; ++n) ASSERT_EQ((*first)[t].count(n), 1u) << "t" << t << " n" << n;
    // A line numbered `after` may have begun before the change returned.
    for (int n = after[t] + 1; n < kLines; ++n) ASSERT_EQ((*second)[t].count(n), 1u) << "t" << t << " n" << n;
  }
  qv_framework::SetLoggerFile(name, "");
  qv_framework::SetLoggerFlushDeferred(name, false);
}

}  // namespace
