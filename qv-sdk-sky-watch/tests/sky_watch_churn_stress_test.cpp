// SendData from 8 threads while logins, logouts and HTTPS starts and stops
// run on other threads: nothing crashes, deadlocks or races (this program
// also runs under ThreadSanitizer), the counts come back to zero, and the
// records that stayed logged in all arrive.
#include <atomic>
#include <thread>
#include <vector>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchChurn = SkyWatchTest;

TEST_F(SkyWatchChurn, SendDataWhileLoginsLogoutsAndHttpsStartsAndStopsRun) {
  Peers peers;
  const std::string url = peers.gateway.BaseUrl();
  for (int type : {7, 8, 9}) stats->SetModuleHeaderParams(type, kHeader);
  // Main type 9 stays logged in throughout, so its path never stops.
  ASSERT_EQ(Login(peers, 9), 0);
  ASSERT_TRUE(WaitLoggedIn());
  ASSERT_EQ(StartHttps(url, 9), 0);

  constexpr auto kChurnFor = std::chrono::milliseconds(1500);
  const auto until = std::chrono::steady_clock::now() + kChurnFor;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (std::chrono::steady_clock::now() < until) {
        const int type = 7 + (i % 3);
        const int r = stats->SendData(type, t, R"({"churn":1})", (i % 2) == 1);
        (r == 0 ? accepted : refused)++;
        ++i;
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      Login(peers, 7);
      stats->Logout(7);
    }
  });
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      Login(peers, 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      stats->Logout(8);
    }
  });
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      StartHttps(url, 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stats->StopStatsHttps(8);
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(stats->LoginCount(), 1);  // main type 9
  EXPECT_EQ(stats->HttpStartCount(), 1);
  EXPECT_TRUE(stats->WorkerRunning());
  // The path is still up: a fresh record of main type 9 arrives.
  const uint64_t before = stats->DeliveredCount();
  ASSERT_EQ(stats->SendData(9, 99, R"({"after":"churn"})", false), 0);
  EXPECT_TRUE(WaitUntil([&] { return stats->DeliveredCount() > before; }, 60s));

  EXPECT_EQ(stats->StopStatsHttps(9), 0);
  EXPECT_EQ(stats->Logout(9), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  EXPECT_FALSE(stats->WorkerRunning());
  EXPECT_FALSE(stats->HttpWorkerRunning());
  EXPECT_EQ(stats->PendingCount(), 0u);
  EXPECT_EQ(stats->QueuedCount(), 0u);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
}

TEST_F(SkyWatchChurn, SendDataWhileThePathStopsAndStartsOverAndOver) {
  Peers peers;
  const std::string url = peers.gateway.BaseUrl();
  stats->SetModuleHeaderParams(7, kHeader);
  constexpr auto kChurnFor = std::chrono::milliseconds(1500);
  const auto until = std::chrono::steady_clock::now() + kChurnFor;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (stats->SendData(7, t, R"({"churn":2})", (i % 2) == 1) != 0) ++refused;
        std::this_thread::yield();
      }
    });
  }
  // Every Logout here is the last one: the worker stops, records are dropped
  // and counted, the client logs out; the next Login logs in anew.
  threads.emplace_back([&] {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      Login(peers, 7);
      if (i % 2) WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 1; }, 2s);
      stats->SetModuleHeaderParams(7, kHeader);
      stats->Logout(7);
    }
  });
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      StartHttps(url, 7);
      stats->StopStatsHttps(7);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(stats->LoginCount(), 0);
  EXPECT_EQ(stats->HttpStartCount(), 0);
  EXPECT_FALSE(stats->WorkerRunning());
  EXPECT_FALSE(stats->HttpWorkerRunning());

  // Logged in once more, the library delivers again.
  stats->SetModuleHeaderParams(7, kHeader);
  ASSERT_EQ(Login(peers, 7), 0);
  ASSERT_TRUE(WaitLoggedIn());
  const uint64_t before = stats->DeliveredCount();
  ASSERT_EQ(stats->SendData(7, 99, R"({"after":"churn"})", false), 0);
  EXPECT_TRUE(WaitUntil([&] { return stats->DeliveredCount() > before; }, 120s));
  EXPECT_EQ(stats->Logout(7), 0);
  EXPECT_FALSE(stats->WorkerRunning());
}
