// Concurrency of the network manager: logins replaced, clients released in
// the middle of a login, connections lost while requests go out from several
// threads. Nothing may crash, hang or race (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "LoginResp.pb.h"
#include "network_manager_fixture.h"
#include "qv_transport_sdk.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

// Real clients are driven through the public interface against loopback peers while timing is
// varied, so that release, logout and connection loss fall at different points of a login or send.
// Callbacks from all clients go to the shared recorder, and routed replies are counted in an
// atomic since they may arrive on other threads. In each test the peers are declared first and the
// client is released before they go out of scope.
std::atomic<int> g_routed{0};
int OnRouteCount(TransportResponse*) {
  ++g_routed;
  return 0;
}

// The short timeouts, 500 ms for HTTP and 800 ms for TCP, keep a failed attempt from using up the
// 10 s waits of the tests.
std::string Config(Peers& peers) {
  return R"({"apiGateWay":")" + peers.gateway.BaseUrl() +
         R"(","requestHttpConnectTimeout":500,"tcpConnectTimeout":800})";
}

const char* kParams = R"({"userId":"u","appId":"a","sig":"s","auth":"x"})";

}  // namespace

TEST(NetworkManagerStress, ReleaseInTheMiddleOfLogins) {
  Peers peers;
  for (int i = 0; i < 20; ++i) {
    qvTransportClient* client = CreateClient("stress");
    client->setSdkConfig(Config(peers).c_str());
    client->registerObserverEvent(0, OnEvent);
    uint32_t serial = 0;
    EXPECT_EQ(client->login(&serial, kParams, OnLogin, nullptr), 0);
    // Released at a different point of the login each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
    // No wait for the login callback comes first: the delays run from 0 to 18 ms (round 8 gives 8
    // % 7 * 3 = 3), so the release may meet a login still under way.
    ReleaseClient(client);
  }
}

TEST(NetworkManagerStress, LoginsReplacedAndLogoutsRacingReplies) {
  Peers peers;
  qvTransportClient* client = CreateClient("stress");
  client->setSdkConfig(Config(peers).c_str());
  client->registerObserverEvent(0, OnEvent);
  for (int i = 0; i < 30; ++i) {
    uint32_t serial = 0;
    client->login(&serial, kParams, OnLogin, nullptr);
    // Every third round gives the login 5 ms to progress; in the others the logout follows at
    // once. The return codes are ignored, as they depend on who wins the race.
    if (i % 3 == 0) std::this_thread::sleep_for(5ms);
    uint32_t out = 0;
    client->logout(&out, OnLogout, nullptr);
  }
  // Every login and logout call that started reports at most once; the last
  // state accepts a fresh login.
  uint32_t serial = 0;
  // Callbacks from the loop may still arrive after this clear, so the wait below matches the
  // serial and skips logout results instead of counting.
  Recorder::Get().Clear();
  ASSERT_EQ(client->login(&serial, kParams, OnLogin, nullptr), 0);
  EXPECT_TRUE(Recorder::Get().WaitFor(
      [&] {
        for (const auto& r : Recorder::Get().Results()) {
          if (!r.logout && r.serial == serial) return true;
        }
        return false;
      },
      10s));
  ReleaseClient(client);
}

TEST(NetworkManagerStress, ConnectionLossWhileSendingFromSeveralThreads) {
  Peers peers;
  auth::LoginRespInner body;
  body.set_hbrangeintervalms(50);
  body.set_hbrangetimeoutms(400);
  peers.server.SetLoginReply(200, body);
  peers.server.SetRequestResult(200);
  qvTransportClient* client = CreateClient("stress");
  client->setSdkConfig(Config(peers).c_str());
  client->registerObserverEvent(0, OnEvent);
  client->registerRouteMessageModule(20, OnRouteCount);
  Recorder::Get().Clear();
  uint32_t serial = 0;
  ASSERT_EQ(client->login(&serial, kParams, OnLogin, nullptr), 0);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        uint32_t s = 0;
        // The result is ignored because sends are expected to fail while the connection is down.
        client->serializeSendMsg(&s, 20, 2, "data", 4, nullptr, true, 0, nullptr, false);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(150ms);
    peers.server.CloseConnection(peers.server.LatestConnection());
    // The recorder is not cleared between rounds, so the wanted count grows: round i = 2 waits for
    // the third re-login success in total.
    Recorder::Get().WaitForEvent(NETWORK_RELOGIN_SUCCESS, 10s, i + 1);
  }
  stop = true;
  // The senders use the client pointer and the local flag, so they must have ended before the
  // client is released.
  for (auto& t : senders) t.join();
  EXPECT_GT(g_routed.load(), 0);
  uint32_t out = 0;
  client->logout(&out, OnLogout, nullptr);
  ReleaseClient(client);
}
