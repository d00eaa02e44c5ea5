// Races and resource use of both HTTP clients (also run under ThreadSanitizer).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace libevent_http {
namespace {

using namespace std::chrono_literals;
using qv::test_support::ApiGateway;
using qv::test_support::Reply;
using testing::Completions;

const std::string kPath = "/v2/lumora/appid/app1/ap/access/get?sig=S1";
constexpr auto kWait = 60s;

// The count includes "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds. This surplus is the same in every sample, so counts are only good for comparing with each
// other. A directory that cannot be opened counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The gateway closes its side a moment after the client: wait for the count
// to settle instead of sampling once.
bool SettlesAtOrBelow(const char* dir, size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountEntries(dir) <= limit) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last sample, in case the count fell during the final sleep.
  return CountEntries(dir) <= limit;
}

TEST(HttpStressTest, EngineCancelRacesCompletion) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  HttpClientManager engine("http-stress", "s");
  constexpr int kRequests = 100;
  Completions done;
  std::vector<HttpRequestId> ids;
  for (int i = 0; i < kRequests; ++i) {
    ids.push_back(engine.AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000,
                                    30000));
  }
  std::thread canceller([&] {
    // Cancels the 50 even-numbered requests. The pauses run 0, 2, 4, 6, 1, 3, 5 ms and repeat, so
    // that cancels meet requests at different stages.
    for (int i = 0; i < kRequests; i += 2) {
      engine.CancelRequest(ids[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    }
  });
  canceller.join();
  // A cancelled request reports as well, so all 100 completions are awaited, not just the 50 left
  // alone.
  ASSERT_TRUE(done.WaitFor(kRequests, kWait));
  // WaitFor returns as soon as the hundredth completion is in; the pause gives a surplus one time
  // to arrive before the exact count is checked.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(done.Count(), static_cast<size_t>(kRequests));  // each exactly once
  for (const auto& outcome : done.Get()) {
    EXPECT_TRUE(outcome.code == kHttpOk || outcome.code == kHttpErrTimeout) << outcome.code;
  }
}

TEST(HttpStressTest, SyncCancelRacesCompletion) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  auto client = qv_transport_sdk::CreateHttpClient("stress", gw.BaseUrl());
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // Cancels without pause, so a cancel can fall before, during or between the 200 requests.
    // Either result is therefore valid for each of them, but no other code is.
    while (!stop) {
      client->Cancel();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const int code = client->Post(kPath.c_str())->GetCode();
    EXPECT_TRUE(code == 200 || code == qv_transport_sdk::HTTP_CLIENT_CANCELLED) << code;
  }
  stop = true;
  canceller.join();
}

TEST(HttpStressTest, StopRacesRequestsFromOtherThreads) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  Reply slow;
  slow.delay = 5ms;
  gw.SetReply(slow);
  for (int round = 0; round < 20; ++round) {
    // Declared outside the engine's block so that it outlives the engine: completions delivered
    // while the engine stops still write into it.
    Completions done;
    std::atomic<int> added{0};
    std::thread::id adder_id;
    {
      HttpClientManager engine("http-stress", "s");
      std::thread adder([&] {
        adder_id = std::this_thread::get_id();
        for (int i = 0; i < 10; ++i) {
          if (engine.AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000,
                                30000) != kNoHttpRequest) {
            ++added;
          }
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 10));
      // After the join, added is final and adder_id, a plain variable, can be read here without a
      // lock.
      adder.join();
      engine.Stop();
    }
    // Every accepted request is reported exactly once, even those cut off by
    // Stop, and always on the loop thread.
    EXPECT_EQ(done.Count(), static_cast<size_t>(added.load()));
    for (const auto& outcome : done.Get()) {
      EXPECT_NE(outcome.thread, std::this_thread::get_id());
      EXPECT_NE(outcome.thread, adder_id);
    }
  }
}

TEST(HttpStressTest, EngineReleasedFromInsideCompletions) {
  // The engine's last owner lets go inside a completion, on the loop thread,
  // while other requests are still queued or in flight.
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  for (int round = 0; round < 20; ++round) {
    Completions done;
    std::mutex mu;
    auto engine = std::make_shared<HttpClientManager>("http-stress", "s");
    // Whichever completion comes first swaps the engine out and destroys it; later ones find a
    // null pointer, and their reset does nothing.
    auto release = [&](int code, const std::string& report, const std::string& body) {
      std::shared_ptr<HttpClientManager> last;
      {
        std::lock_guard<std::mutex> lock(mu);
        last.swap(engine);
      }
      // Done after mu is released: a completion run from within the engine's destructor would come
      // back here and lock mu again, which would deadlock if it were still held.
      last.reset();
      done.Callback()(code, report, body);
    };
    int added = 0;
    {
      // Held over the whole loop: an early completion blocks on mu in release, so the engine
      // cannot be swapped out while requests are still being added through the pointer.
      std::lock_guard<std::mutex> lock(mu);
      for (int i = 0; i < 5; ++i) {
        if (engine->AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", release, 0, 3000, 30000) !=
            kNoHttpRequest) {
          ++added;
        }
      }
    }
    // The first completion releases the engine; the rest end as stopped.
    ASSERT_TRUE(done.WaitFor(added, kWait)) << done.Count() << " of " << added;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.Count(), static_cast<size_t>(added));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(engine, nullptr);
  }
}

TEST(HttpStressTest, NoGrowthOfDescriptorsOrThreadsOver500Requests) {
  ApiGateway gw;
  ASSERT_TRUE(gw.Start());
  auto client = qv_transport_sdk::CreateHttpClient("stress", gw.BaseUrl());
  HttpClientManager engine("http-stress", "s");
  // Warm up both clients once so that lazily made resources are counted.
  client->Post(kPath.c_str());
  {
    Completions done;
    engine.AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 30000);
    ASSERT_TRUE(done.WaitFor(1, kWait));
  }
  ASSERT_TRUE(SettlesAtOrBelow("/proc/self/fd", CountEntries("/proc/self/fd")));
  // The baselines are taken after the warm-up, so they include the gateway's and the engine's own
  // threads and descriptors; /proc/self/task has one entry per thread.
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  constexpr int kRequests = 500;
  // The first 250 requests go one after another through the blocking client; the other 250 are
  // handed to the engine without waiting in between.
  for (int i = 0; i < kRequests / 2; ++i) {
    ASSERT_EQ(client->Post(kPath.c_str())->GetCode(), 200);
  }
  Completions done;
  for (int i = 0; i < kRequests / 2; ++i) {
    engine.AddRequest("T", gw.BaseUrl() + kPath, {}, "{}", done.Callback(), 0, 3000, 30000);
  }
  ASSERT_TRUE(done.WaitFor(kRequests / 2, kWait));
  // Descriptors may end below the baseline, and closing may lag, hence the polling. The thread
  // count is sampled once and must match exactly, so a thread left behind by even one request
  // fails the test.
  EXPECT_TRUE(SettlesAtOrBelow("/proc/self/fd", fds)) << CountEntries("/proc/self/fd") << " > "
                                                      << fds;
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace libevent_http
