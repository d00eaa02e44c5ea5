// Unregistering waits for engine threads inside a callback, so the caller
// may delete what it unregistered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"

namespace ec = qv_engine_control;
using LumoraRTC::ILumoraRTCCloud;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Counts calls and fails loudly when used after deletion.
class CountingCallback : public LumoraRTC::ILumoraRTCCloudCallback {
 public:
  ~CountingCallback() override { alive_ = false; }
  void onError(int32_t, const char*, void*) override {}
  void onWarning(int32_t, const char*, void*) override {}
  void onEnterRoom(int32_t) override {
    EXPECT_TRUE(alive_.load());
    calls.fetch_add(1);
  }
  void onExitRoom(int32_t) override {}
  std::atomic<bool> alive_{true};
  std::atomic<int> calls{0};
};

// Blocks inside a callback until released.
class GateCallback : public CountingCallback {
 public:
  void onConnectionLost() override {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [this] { return open; });
    left = true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
  bool left = false;
};

TEST(RegistryStressTest, DestroyWhileEngineThreadsFire) {
  for (int round = 0; round < 5; ++round) {
    ec::Reset();
    auto* engine = ILumoraRTCCloud::getLumoraRTCShareInstance();
    auto callback = std::make_unique<CountingCallback>();
    engine->addCallback(callback.get());
    ec::BurstPlan plan;
    plan.threads = 8;
    plan.per_thread = 20000;
    plan.call = {"onEnterRoom", 0, {ec::Value::Int(round)}};
    ASSERT_EQ(ec::StartBurst(plan), ec::kOk);
    auto start = std::chrono::steady_clock::now();
    while (callback->calls.load() < 100 && std::chrono::steady_clock::now() - start < kDeadline) {
      std::this_thread::yield();
    }
    engine->removeCallback(nullptr);
    ILumoraRTCCloud::destroyLumoraRTCShareInstance();
    callback.reset();  // no engine thread may still be inside it
    ASSERT_TRUE(ec::WaitBursts(30000));
  }
  ec::Reset();
}

TEST(RegistryStressTest, RemoveWaitsForACallInProgress) {
  ec::Reset();
  auto* engine = ILumoraRTCCloud::getLumoraRTCShareInstance();
  GateCallback gate;
  engine->addCallback(&gate);
  std::thread engine_thread([] { ec::Fire({"onConnectionLost", 0, {}}); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, kDeadline, [&] { return gate.inside; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    engine->removeCallback(&gate);
    removed = true;
  });
  // The remover must still be waiting while the call is in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  remover.join();
  engine_thread.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(gate.left);
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();
}

// Engine threads firing without a pause always have some call under way; an
// unregistration waits only for the calls that had begun, and the object is
// never called once it returns.
// Takes a while in every call, so that calls of several threads overlap.
class SlowCallback : public CountingCallback {
 public:
  void onEnterRoom(int32_t) override {
    calls.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

TEST(RegistryStressTest, RemoveIsNotHeldUpByCallsThatBeginLater) {
  ec::Reset();
  auto* engine = ILumoraRTCCloud::getLumoraRTCShareInstance();
  SlowCallback stays;
  engine->addCallback(&stays);
  ec::BurstPlan plan;
  plan.threads = 8;
  plan.per_thread = 100000000;
  plan.call = {"onEnterRoom", 0, {ec::Value::Int(1)}};
  ASSERT_EQ(ec::StartBurst(plan), ec::kOk);
  for (int round = 0; round < 20; ++round) {
    auto leaving = std::make_unique<CountingCallback>();
    engine->addCallback(leaving.get());
    auto start = std::chrono::steady_clock::now();
    while (leaving->calls.load() < 100 && std::chrono::steady_clock::now() - start < kDeadline) {
      std::this_thread::yield();
    }
    auto removed = std::async(std::launch::async, [&] { engine->removeCallback(leaving.get()); });
    if (removed.wait_for(kDeadline) != std::future_status::ready) {
      ec::StopBursts();  // lets the removal end, so the test fails instead of hanging
      FAIL() << "removeCallback held up by later calls, round " << round;
    }
    leaving.reset();  // fails in onEnterRoom if it is still called
  }
  ec::StopBursts();
  EXPECT_GT(stays.calls.load(), 0);
  engine->removeCallback(&stays);
  ILumoraRTCCloud::destroyLumoraRTCShareInstance();
}

// A callback may unregister itself (or destroy the engine) from inside a call.
class SelfRemovingCallback : public CountingCallback {
 public:
  explicit SelfRemovingCallback(ILumoraRTCCloud* engine) : engine_(engine) {}
  void onConnectionLost() override { engine_->removeCallback(this); }
  void onConnectionRecovery() override { ILumoraRTCCloud::destroyLumoraRTCShareInstance(); }
  ILumoraRTCCloud* engine_;
};

TEST(RegistryStressTest, UnregisterFromInsideACallbackDoesNotDeadlock) {
  ec::Reset();
  auto* engine = ILumoraRTCCloud::getLumoraRTCShareInstance();
  SelfRemovingCallback callback(engine);
  engine->addCallback(&callback);
  EXPECT_EQ(ec::FireOnEngineThread({"onConnectionLost", 0, {}}), 1);
  EXPECT_EQ(ec::Status().callbacks, 0u);
  engine->addCallback(&callback);
  EXPECT_EQ(ec::FireOnEngineThread({"onConnectionRecovery", 0, {}}), 1);
  EXPECT_FALSE(ec::Status().instance_alive);
}

}  // namespace
