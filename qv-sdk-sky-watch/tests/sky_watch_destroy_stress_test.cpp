// A host that fetches the instance for every call, from 16 threads, while
// another thread logs out, stops HTTPS and destroys the instance over and
// over: no call ever reaches freed memory (this program also runs under
// AddressSanitizer and ThreadSanitizer), every call returns, and a call that
// came after a Destroy gets a result, never a crash.
#include <atomic>
#include <thread>
#include <vector>

#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchDestroy = SkyWatchTest;

TEST_F(SkyWatchDestroy, CallsThroughAFreshlyFetchedInstanceWhileItIsDestroyedOverAndOver) {
  constexpr auto kChurnFor = std::chrono::milliseconds(1500);
  const auto until = std::chrono::steady_clock::now() + kChurnFor;
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::atomic<int> destroyed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < until) {
        qv_sky_watch::ILumoraSkyWatchInterface* host = qv_sky_watch::GetLumoraSkyWatchShareInstance();
        ASSERT_NE(host, nullptr);
        const int r = host->SendData(7, t, R"({"destroy":1})", (t % 4) == 0);
        (r == 0 ? sent : refused)++;
        if (t == 1) host->SetModuleHeaderParams(7, kHeader);
        if (t == 2) host->SetSdkConfig(R"({"enableCompress":false})");
      }
    });
  }
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      qv_sky_watch::ILumoraSkyWatchInterface* host = qv_sky_watch::GetLumoraSkyWatchShareInstance();
      ASSERT_NE(host, nullptr);
      host->Logout(7);
      host->StopStatsHttps(7);
      qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
      destroyed += LumoraSkyWatchImp::CurrentInstance() == nullptr;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(destroyed.load(), 0);
  // Only a call that found the instance gone is refused, with its code.
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  qv_sky_watch::ILumoraSkyWatchInterface* host = qv_sky_watch::GetLumoraSkyWatchShareInstance();
  ASSERT_NE(host, nullptr);
  host->Logout(7);
  host->StopStatsHttps(7);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
  EXPECT_EQ(host->SendData(7, 0, R"({"after":"destroy"})", false), qv_sky_watch::STATS_ERR_NOT_INITIALIZED);
  EXPECT_EQ(host->Login(7, "", "", "", "", "", 0, 0, "", ""), qv_sky_watch::STATS_ERR_NOT_INITIALIZED);
  EXPECT_EQ(LumoraSkyWatchImp::CurrentInstance(), nullptr);
  stats = LumoraSkyWatchImp::GetSharedInstance();  // for the fixture's tear-down
}
