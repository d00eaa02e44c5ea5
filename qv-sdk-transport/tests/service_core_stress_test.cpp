// Several senders, replies from two threads, write failures and time-outs
// racing each other: every request is answered exactly once and nothing is
// left behind. A deadlock fails on the deadline instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "service_core.h"
#include "service_core_fixture.h"

namespace qv_transport_sdk {
namespace {

using namespace testing_support;

constexpr uint32_t kType = 40;
constexpr int kSenders = 6;
constexpr int kPerSender = 400;
constexpr int kTotal = kSenders * kPerSender;

struct Delivery {
  int count = 0;
  int code = 0;
  void* userdata = nullptr;
};

std::mutex gMu;
std::condition_variable gCv;
std::map<uint32_t, Delivery> gDeliveries;
int gTotalDeliveries = 0;

int OnRoute(TransportResponse* r) {
  std::lock_guard<std::mutex> lock(gMu);
  Delivery& d = gDeliveries[r->serialNumber];
  ++d.count;
  d.code = r->code;
  d.userdata = r->userdata;
  ++gTotalDeliveries;
  gCv.notify_all();
  return 0;
}

// Replies at once, later from another thread, never, or fails the write,
// chosen by serial number.
class StressNetwork : public NetworkSeam {
 public:
  ServiceCore* core = nullptr;

  bool IsConnected() override { return true; }
  LoginStatus GetLoginStatus() override { return LOGIN_STATUS_SUCCESS; }
  // Frames written together share one result: a write holding a serial
  // number of the failing class fails for every request in it.
  int SendData(const char* data, int length) override {
    std::vector<uint32_t> serials;
    for (const auto& frame : FakeNetwork::SplitFrames(data, length)) {
      if (frame == std::vector<uint8_t>{0x02, 0x00, 0x00}) continue;  // heartbeat
      comm::MsgLite m;
      if (DecodeFrame(&m, frame.data(), static_cast<int32_t>(frame.size())) != 0) {
        return TRANSPORT_ERR_SEND;
      }
      serials.push_back(m.header().serialnumber());
    }
    for (uint32_t serial : serials) {
      if (serial % 4 == 3) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_.insert(serials.begin(), serials.end());
        return TRANSPORT_ERR_NOT_CONNECTED;
      }
    }
    for (uint32_t serial : serials) {
      switch (serial % 4) {
        case 0:
          core->onMessageRecvV2(ReplyFrame(kType, serial, 1, 200));
          break;
        case 1: {
          std::lock_guard<std::mutex> lock(mu_);
          later_.push_back(serial);
          break;
        }
        default:
          break;  // left to time out
      }
    }
    return 0;
  }
  bool Failed(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_.count(serial) != 0;
  }
  void onRecvHeartBeatResp() override {}
  void onRecvHeartBeatTimeOutNotify() override {}
  void onRecvHeartBeatSendErrorNotify(int) override {}
  int onRecvTransportSDKMsg(const TransportResponse*) override { return 0; }

  bool TakeLater(uint32_t* serial) {
    std::lock_guard<std::mutex> lock(mu_);
    if (later_.empty()) return false;
    *serial = later_.front();
    later_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<uint32_t> later_;
  std::set<uint32_t> failed_;
};

// Ends the process when the test is stuck: threads blocked in a deadlock
// cannot be joined, so waiting on them would hang instead of failing.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "deadlock: stress test did not finish in %lld s\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(ServiceCoreStress, EveryRequestAnsweredExactlyOnce) {
  Watchdog watchdog(std::chrono::seconds(100));
  ManualClock clock;
  StressNetwork net;
  ServiceCore core("svc-stress|trans", "STRESS", clock.Function());
  net.core = &core;
  core.SetNetwork(&net);
  ASSERT_EQ(0, core.Init());
  ASSERT_EQ(0, core.RegisterRouteMessageModule(kType, &OnRoute));
  core.SetLoginSerialNumber(1);

  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  // Time moves fast, so time-outs race the late replies.
  helpers.emplace_back([&] {
    while (!stop) {
      clock.Advance(40);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  helpers.emplace_back([&] {
    std::mt19937 rng(1);
    while (!stop) {
      uint32_t serial = 0;
      if (net.TakeLater(&serial)) {
        core.onMessageRecvV2(ReplyFrame(kType, serial, 1, rng() % 2 ? 200 : 500));
      } else {
        std::this_thread::yield();
      }
    }
  });
  helpers.emplace_back([&] {  // route table churn on an unrelated type
    while (!stop) {
      core.RegisterRouteMessageModule(kType + 1, &OnRoute);
      core.RegisterRouteMessageModule(kType + 1, nullptr);
      core.PostHeartBeat();
      std::this_thread::yield();
    }
  });

  static int userdata[kTotal];
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  std::mutex serialsMu;
  std::map<uint32_t, void*> sent;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        void* ud = &userdata[s * kPerSender + i];
        uint32_t serial = 0;
        if (core.SerializeSendMsg(&serial, "TRACE", kType, 1, "payload", 7, nullptr, true, 0, ud,
                                  i % 5 == 0, nullptr, nullptr) != 0) {
          ++refused;
          continue;
        }
        std::lock_guard<std::mutex> lock(serialsMu);
        sent[serial] = ud;
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(0, refused.load());

  bool done;
  {
    std::unique_lock<std::mutex> lock(gMu);
    done = gCv.wait_for(lock, std::chrono::seconds(90), [] { return gTotalDeliveries >= kTotal; });
  }
  stop = true;
  for (auto& t : helpers) t.join();
  ASSERT_TRUE(done) << "deliveries stalled at " << gTotalDeliveries << " of " << kTotal;

  // Late replies for requests that already timed out must not add deliveries.
  ASSERT_TRUE(Eventually([&] { return core.PendingCount() == 0; }));
  core.UnInit();

  std::lock_guard<std::mutex> lock(gMu);
  EXPECT_EQ(kTotal, gTotalDeliveries);
  ASSERT_EQ(sent.size(), gDeliveries.size());
  for (const auto& [serial, ud] : sent) {
    const Delivery& d = gDeliveries[serial];
    EXPECT_EQ(1, d.count) << serial;
    EXPECT_EQ(ud, d.userdata) << serial;
    if (net.Failed(serial)) {
      EXPECT_EQ(TRANSPORT_ERR_SEND, d.code) << serial;
      continue;
    }
    EXPECT_NE(3u, serial % 4) << serial << " was never in a failed write";
    if (serial % 4 == 2) {
      EXPECT_EQ(TRANSPORT_ERR_TIMEOUT, d.code) << serial;
    }
    if (serial % 4 == 0) {
      // Answered at once, unless a slow receive thread let it time out first.
      EXPECT_TRUE(d.code == 0 || d.code == TRANSPORT_ERR_TIMEOUT) << serial << " " << d.code;
    }
  }
  EXPECT_EQ(0u, core.UserdataCount());
}

}  // namespace
}  // namespace qv_transport_sdk
