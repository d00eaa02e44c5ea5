// The statistics library's instance against the loopback access server and
// API gateway, with waits on conditions and readers of what the peers got.
// Every test runs in its own process (the instance is process-wide).
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LumoraSkyWatchImp.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/log_capture.h"
#include "qv/test_support/test_certs.h"
#include "qv_sky_watch.h"

namespace sw_test {

using namespace std::chrono_literals;
using qv::test_support::AccessServer;
using qv::test_support::ApiGateway;
using qv::test_support::ReceivedFrame;
using qv_sky_watch::LumoraSkyWatchImp;

constexpr const char* kSig = "SIG-value";
constexpr const char* kAuth = "AUTH-value";
constexpr const char* kHeader = R"({"module":"m7","room":"r1"})";

// Polls `pred` until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Options of a loopback gateway that speaks HTTPS with a certificate of `cert`.
inline qv::test_support::GatewayOptions Tls(qv::test_support::CertKind cert = qv::test_support::CertKind::kValid) {
  qv::test_support::GatewayOptions o;
  o.tls = true;
  o.cert = cert;
  return o;
}

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// Access server and gateway on loopback, the gateway pointing at the server.
class Peers {
 public:
  explicit Peers(qv::test_support::GatewayOptions options = {}) : gateway(options) {
    EXPECT_TRUE(server.Start(0));
    EXPECT_TRUE(gateway.Start());
    gateway.SetConnectors({{"127.0.0.1", server.port()}});
    gateway.SetSourceIp("10.1.2.3");
  }
  AccessServer server;
  ApiGateway gateway;
};

// Message frames of one main type, in arrival order.
inline std::vector<ReceivedFrame> FramesOf(const AccessServer& server, uint32_t type) {
  std::vector<ReceivedFrame> out;
  for (auto& f : server.Frames()) {
    if (f.kind == ReceivedFrame::Kind::kMessage && f.msg_type == type) out.push_back(f);
  }
  return out;
}

inline std::set<uint32_t> SerialsOf(const std::vector<ReceivedFrame>& frames) {
  std::set<uint32_t> out;
  for (auto& f : frames) out.insert(f.serial);
  return out;
}

inline size_t CountSerial(const std::vector<ReceivedFrame>& frames, uint32_t serial) {
  size_t n = 0;
  for (auto& f : frames) n += f.serial == serial;
  return n;
}

class SkyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv_sky_watch::SetLogLevel("verbose");
    stats = LumoraSkyWatchImp::GetSharedInstance();
    ASSERT_NE(stats, nullptr);
  }

  // Stops whatever a test left running and destroys the instance, so that no
  // library thread outlives the test's peers or runs into process exit.
  void TearDown() override {
    LumoraSkyWatchImp* s = LumoraSkyWatchImp::CurrentInstance();
    if (s == nullptr) return;
    while (s->HttpStartCount() > 0 || !s->HttpStopped()) s->StopStatsHttps(0);
    while (s->LoginCount() > 0 || !s->WorkStopped()) s->Logout(0);
    qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  }

  int Login(Peers& peers, int mainType, const char* sig = kSig, const char* auth = kAuth) {
    return stats->Login(mainType, peers.gateway.BaseUrl().c_str(), "app1", "user1", sig, auth, 1, 5,
                        "sub", "dev");
  }
  bool WaitLoggedIn(std::chrono::milliseconds timeout = 30s) {
    return WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 1 && stats->WorkerRunning(); },
                     timeout);
  }
  int StartHttps(const std::string& url, int mainType = 7, const char* appId = "app1",
                 const char* sig = kSig, const char* auth = kAuth) {
    return stats->StartStatsHttps(mainType, url.c_str(), appId, "user1", sig, auth, 1, 5, "sub", "dev");
  }
  // `delivered` records confirmed in all, and none pending or queued.
  bool WaitDrained(uint64_t delivered, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] {
      return stats->DeliveredCount() >= delivered && stats->PendingCount() == 0 && stats->QueuedCount() == 0;
    }, timeout);
  }

  bool WaitDelivered(uint64_t count, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return stats->DeliveredCount() >= count; }, timeout);
  }
  bool WaitHttpDelivered(uint64_t count, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return stats->HttpDeliveredCount() >= count; }, timeout);
  }

  LumoraSkyWatchImp* stats = nullptr;
};

}  // namespace sw_test
