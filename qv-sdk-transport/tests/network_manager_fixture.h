// A network manager with a real service core and timer thread, against the
// loopback access server and API gateway, and a recorder of everything it
// reports through the plain-function callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network_manager.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "service_core.h"
#include "utils/json_helper.h"
#include "utils/timer_server.h"

namespace nm_test {

using namespace std::chrono_literals;
using qv_transport_sdk::LoginStatus;
using qv_transport_sdk::NetworkManager;

// One observer call as it arrived: the raw text for exact comparison, the same text parsed for
// lookup by key, and the thread that made the call.
struct Event {
  int event = 0;
  std::string text;
  Json::Value json;
  std::thread::id thread;
};

// Login and logout outcomes share one list in order of arrival, so the logout flag is what tells
// them apart.
struct Result {
  uint32_t serial = 0;
  int code = 0;
  std::string desc;
  void* userdata = nullptr;
  std::thread::id thread;
  bool logout = false;
};

struct Step {
  int step = 0;
  void* userdata = nullptr;
  std::thread::id thread;
};

// Process-wide: the callbacks are plain functions.
class Recorder {
 public:
  // The static is built on first use and then lives as long as the process, so entries left by one
  // test are still there for the next one until Clear is called.
  static Recorder& Get() {
    static Recorder r;
    return r;
  }

  // A null text is stored as an empty string. Parsing is done before the lock is taken, and its
  // verdict is dropped: the raw text is kept either way.
  void AddEvent(int ev, const char* text) {
    Event e;
    e.event = ev;
    e.text = text ? text : "";
    std::string err;
    qv_framework::StringToJson(e.text, &e.json, &err);
    e.thread = std::this_thread::get_id();
    Push([&] { events_.push_back(std::move(e)); });
  }
  // The thread is stamped here, on the calling thread, and overwrites whatever the caller left in
  // the field. That is why OnLogin and OnLogout pass an empty id.
  void AddResult(Result r) {
    r.thread = std::this_thread::get_id();
    Push([&] { results_.push_back(std::move(r)); });
  }
  void AddStep(int step, void* ud) {
    Push([&] { steps_.push_back(Step{step, ud, std::this_thread::get_id()}); });
  }

  // The getters return copies made under the lock, so a test can walk through a list while
  // callbacks on other threads keep adding to it.
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<int> EventCodes() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const auto& e : events_) out.push_back(e.event);
    return out;
  }
  std::vector<Result> Results() const {
    std::lock_guard<std::mutex> g(mu_);
    return results_;
  }
  std::vector<Step> Steps() const {
    std::lock_guard<std::mutex> g(mu_);
    return steps_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
    results_.clear();
    steps_.clear();
  }

  // Polls too, so that conditions outside the recorder can be waited for.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The predicate runs with the mutex free, because predicates call Events or Results, which
    // lock it themselves; holding it here would deadlock. It is also tried before the deadline is
    // checked, so it runs at least once even with a zero timeout.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock<std::mutex> g(mu_);
      // A notification sent between the predicate and this wait is missed, but costs only about 10
      // ms, since the loop then looks again.
      cv_.wait_for(g, std::chrono::milliseconds(10));
    }
    return true;
  }
  bool WaitForEvent(int ev, std::chrono::milliseconds timeout, size_t count = 1) {
    return WaitFor(
        [&] {
          size_t n = 0;
          // The comparison adds 0 or 1, so n counts the events with the wanted code, wherever they
          // stand in the list.
          for (int c : EventCodes()) n += c == ev;
          return n >= count;
        },
        timeout);
  }
  bool WaitForResults(size_t count, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return Results().size() >= count; }, timeout);
  }

 private:
  // Runs the change under the lock and wakes the waiters after releasing it, so that a woken
  // thread does not run straight into a held mutex.
  template <typename F>
  void Push(F f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      f();
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Result> results_;
  std::vector<Step> steps_;
};

inline void OnEvent(int ev, const char* text) { Recorder::Get().AddEvent(ev, text); }
// A null description becomes an empty string, because building a std::string from null is
// undefined. The unnamed fourth argument is not recorded.
inline void OnLogin(uint32_t serial, int code, const char* desc, const char*, void* ud) {
  Recorder::Get().AddResult(Result{serial, code, desc ? desc : "", ud, {}, false});
}
inline void OnLogout(uint32_t serial, int code, const char* desc, const char*, void* ud) {
  Recorder::Get().AddResult(Result{serial, code, desc ? desc : "", ud, {}, true});
}
inline void OnStep(int step, const char*, void* ud) { Recorder::Get().AddStep(step, ud); }

// Passes every call of the service core on to the network manager; tests
// override the calls they step into (a write, say).
class ForwardingSeam : public qv_transport_sdk::NetworkSeam {
 public:
  void Attach(qv_transport_sdk::NetworkSeam* inner) { inner_ = inner; }
  qv_transport_sdk::NetworkSeam& inner() { return *inner_; }

  bool IsConnected() override { return inner_->IsConnected(); }
  LoginStatus GetLoginStatus() override { return inner_->GetLoginStatus(); }
  int SendData(const char* data, int length) override { return inner_->SendData(data, length); }
  bool WriteBacklogged() override { return inner_->WriteBacklogged(); }
  bool WaitForWriteRoom() override { return inner_->WaitForWriteRoom(); }
  void ResumeReading() override { inner_->ResumeReading(); }
  void onRecvHeartBeatResp() override { inner_->onRecvHeartBeatResp(); }
  void onRecvHeartBeatTimeOutNotify() override { inner_->onRecvHeartBeatTimeOutNotify(); }
  void onRecvHeartBeatSendErrorNotify(int count) override {
    inner_->onRecvHeartBeatSendErrorNotify(count);
  }
  int onRecvTransportSDKMsg(const qv_transport_sdk::TransportResponse* response) override {
    return inner_->onRecvTransportSDKMsg(response);
  }

 private:
  qv_transport_sdk::NetworkSeam* inner_ = nullptr;
};

// The parts of one client, wired as the client wires them; with a seam, the
// service core reaches the network manager through it (the seam must outlive
// the client).
class Client {
 public:
  explicit Client(const std::string& module = "nmtest", ForwardingSeam* seam = nullptr) {
    logger_ = module + "|trans";
    timers_ = std::make_shared<qv_framework::TimerServer>(logger_);
    core_ = std::make_shared<qv_transport_sdk::ServiceCore>(logger_, "TAG");
    qv_transport_sdk::NetworkManagerContext ctx;
    ctx.logger_name = logger_;
    ctx.tag = "TAG";
    ctx.module_type = module;
    ctx.core = core_;
    ctx.timers = timers_;
    nm_ = std::make_shared<NetworkManager>(std::move(ctx));
    if (seam) {
      seam->Attach(nm_.get());
      core_->SetNetwork(seam);
    } else {
      core_->SetNetwork(nm_.get());
    }
    timers_->Start();
    core_->Init();
    nm_->Init();
    nm_->RegisterObserverEvent(0, OnEvent);
    nm_->RegisterFuncExeStepCallback(OnStep);
  }
  ~Client() {
    core_->UnInit();
    nm_->UnInit();
    timers_->Stop();
  }

  NetworkManager& nm() { return *nm_; }
  qv_transport_sdk::ServiceCore& core() { return *core_; }
  LoginStatus status() { return nm_->GetLoginStatus(); }
  const std::string& logger() const { return logger_; }

  // The id of the thread that runs the caller callbacks.
  std::thread::id RecvThreadId() {
    return ThreadOf([&](std::function<void()> f) { core_->PostRecvTask(std::move(f), 0); });
  }
  // The id of the service core's send thread.
  std::thread::id SendThreadId() {
    return ThreadOf([&](std::function<void()> f) { core_->PostSendTask(std::move(f)); });
  }

  int Login(const std::string& trace = "TRACE0001", void* ud = nullptr, uint32_t serial = 0,
            const std::string& sig = "SIG", const std::string& auth = "AUTH") {
    qv_transport_sdk::LoginParams p;
    p.userId = "user1";
    p.userName = "User One";
    p.appId = "app1";
    p.sig = sig;
    p.auth = auth;
    p.traceId = trace;
    // Serial 0 stands for "take the next one from the core". The number is kept in a member so
    // that a test can compare it with the frame and the callback.
    login_serial_ = serial ? serial : core_->GetNextSerialNumber();
    return nm_->Login(&login_serial_, p, OnLogin, ud);
  }
  int Logout(void* ud = nullptr) {
    uint32_t serial = core_->GetNextSerialNumber();
    return nm_->Logout(&serial, "LOGOUTTRACE", OnLogout, ud);
  }
  uint32_t login_serial() const { return login_serial_; }

  bool WaitStatus(LoginStatus s, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (status() == s) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so that a change during the final sleep still counts.
    return status() == s;
  }

 private:
  // Finds out which thread runs posted tasks by posting one that notes its own id. If nothing runs
  // it within 5 seconds, the result is a default id, which equals that of no running thread.
  std::thread::id ThreadOf(const std::function<void(std::function<void()>)>& post) {
    // Shared: should the wait give up, the task may still run later.
    struct Probe {
      std::mutex mu;
      std::condition_variable cv;
      std::thread::id id;
      bool done = false;
    };
    auto probe = std::make_shared<Probe>();
    post([probe] {
      std::lock_guard<std::mutex> g(probe->mu);
      probe->id = std::this_thread::get_id();
      probe->done = true;
      probe->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(probe->mu);
    // The predicate covers a task that finished before this wait began, whose notification nobody
    // heard.
    probe->cv.wait_for(g, 5s, [&] { return probe->done; });
    return probe->id;
  }

  std::string logger_;
  std::shared_ptr<qv_framework::TimerServer> timers_;
  std::shared_ptr<qv_transport_sdk::ServiceCore> core_;
  std::shared_ptr<NetworkManager> nm_;
  uint32_t login_serial_ = 0;
};

// Gateway and access server on loopback, the gateway pointing at the server.
class Peers {
 public:
  // The server must be started first, since its port goes into the gateway's reply. The checks are
  // EXPECT because fatal assertions cannot be used in a constructor.
  Peers() {
    EXPECT_TRUE(server.Start(0));
    EXPECT_TRUE(gateway.Start());
    gateway.SetConnectors({{"127.0.0.1", server.port()}});
    gateway.SetSourceIp("10.1.2.3");
  }
  void Configure(NetworkManager& nm) {
    nm.SetApiGateWay(gateway.BaseUrl());
    nm.SetRequestHttpTimeout(5000, 1);
    nm.SetRequestHttpConnectTimeout(1000, 1);
  }
  qv::test_support::AccessServer server;
  qv::test_support::ApiGateway gateway;
};

}  // namespace nm_test
