// Login time of the whole transport client, driven only through
// qv_transport_sdk.h, against the loopback gateway (http://) and access
// server, both run in a child process whose CPU is reported:
//   qv-bench-login [--logins N] [--rounds R]
// Per login: how long login() keeps its caller, and the time from the call
// to the login callback (discovery over HTTP, TCP connect, login request and
// reply). Each login follows a logout, so each one starts a new HTTP engine
// and TCP transport, as a user's next login does. Beside it, in the same
// rounds, libcurl posts the same discovery request to the same gateway: the
// floor of the HTTP part of a login.
//
// Rows starting with "TABLE|" are what bench/run_all.sh gathers.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "qv_transport_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::PeerProcess;
using qv::test_support::AccessServer;
using qv::test_support::ApiGateway;

constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kParams =
    R"({"userId":"bench","appId":"bench-app","sig":"s","auth":"a","traceId":"t"})";
constexpr const char* kDiscoveryPath = "/v2/lumora/appid/bench-app/ap/access/get?sig=s";
constexpr const char* kDiscoveryBody = "{\"accType\":\"bench\",\"uId\":\"bench\"}";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool login_done = false;
  int login_code = 0;
  Clock::time_point login_at;
  bool logout_done = false;
};
Signals g;

void OnLogin(uint32_t, int code, const char*, const char*, void*) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(g.mu);
  g.login_done = true;
  g.login_code = code;
  g.login_at = now;
  g.cv.notify_all();
}

void OnLogout(uint32_t, int, const char*, const char*, void*) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.logout_done = true;
  g.cv.notify_all();
}

struct LoginTimes {
  double blocks_ms = -1;   // login() call to its return
  double callback_ms = -1; // login() call to the login callback
};

LoginTimes Login(qv_transport_sdk::qvTransportClient* client) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.login_done = false;
  }
  uint32_t serial = 0;
  LoginTimes t;
  const auto start = Clock::now();
  const int rc = client->login(&serial, kParams, OnLogin, nullptr);
  t.blocks_ms = Ms(Clock::now() - start);
  if (rc != 0) return LoginTimes{};
  std::unique_lock<std::mutex> lock(g.mu);
  if (!g.cv.wait_for(lock, kWait, [] { return g.login_done; }) || g.login_code != 0) {
    return LoginTimes{};
  }
  t.callback_ms = Ms(g.login_at - start);
  return t;
}

void Logout(qv_transport_sdk::qvTransportClient* client) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.logout_done = false;
  }
  uint32_t serial = 0;
  if (client->logout(&serial, OnLogout, nullptr) != 0) return;
  std::unique_lock<std::mutex> lock(g.mu);
  g.cv.wait_for(lock, kWait, [] { return g.logout_done; });
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The discovery request alone, by libcurl on a new connection each time.
double CurlDiscoveryMs(CURL* curl) {
  const auto start = Clock::now();
  if (curl_easy_perform(curl) != CURLE_OK) return -1;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code == 200 ? Ms(Clock::now() - start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int logins = 20;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--logins")) logins = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  PeerProcess peers([] {
    static AccessServer server;
    static ApiGateway gateway;
    if (!server.Start(0) || !gateway.Start()) return std::vector<uint16_t>{};
    gateway.SetConnectors({{"127.0.0.1", server.port()}});
    return std::vector<uint16_t>{gateway.port()};
  });
  if (!peers.ok()) {
    std::fprintf(stderr, "cannot start the loopback peers\n");
    return 1;
  }
  const std::string gateway = "http://127.0.0.1:" + std::to_string(peers.port(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  const std::string discovery_url = gateway + kDiscoveryPath;
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, discovery_url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kDiscoveryBody);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

  qv_transport_sdk::qvTransportClient* client = qv_transport_sdk::CreateClient("bench");
  const std::string cfg = "{\"apiGateWay\":\"" + gateway +
                          "\",\"requestHttpConnectTimeout\":1000,\"tcpConnectTimeout\":2000}";
  client->setSdkConfig(cfg.c_str());

  std::printf("login through qv_transport_sdk.h, http:// gateway and access server on loopback;"
              " %d logins per round, %d rounds\n", logins, rounds);
  std::printf("%5s | %12s %12s %12s %12s | %14s %14s | %8s\n", "round", "call->cb p50",
              "call->cb p99", "login() p50", "login() max", "curl disc. p50", "curl disc. p99",
              "peer cpu");
  std::vector<double> all_callback, all_blocks, all_curl, all_peer;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> callback, blocks, discovery;
    const double peer0 = peers.CpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < logins; ++i) {
      // Interleaved: one login (and its logout), then one bare discovery.
      const LoginTimes t = Login(client);
      if (t.callback_ms < 0) {
        ++failures;
      } else {
        callback.push_back(t.callback_ms);
        blocks.push_back(t.blocks_ms);
      }
      Logout(client);
      const double ms = CurlDiscoveryMs(curl);
      if (ms >= 0) discovery.push_back(ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double peer_cpu = (peers.CpuSeconds() - peer0) / wall;
    std::printf("%5d | %12.2f %12.2f %12.3f %12.3f | %14.3f %14.3f | %7.1f%%\n", round + 1,
                Percentile(callback, 0.5), Percentile(callback, 0.99), Percentile(blocks, 0.5),
                Percentile(blocks, 1.0), Percentile(discovery, 0.5), Percentile(discovery, 0.99),
                100 * peer_cpu);
    std::fflush(stdout);
    all_peer.push_back(peer_cpu);
    all_callback.insert(all_callback.end(), callback.begin(), callback.end());
    all_blocks.insert(all_blocks.end(), blocks.begin(), blocks.end());
    all_curl.insert(all_curl.end(), discovery.begin(), discovery.end());
  }
  if (failures > 0) std::printf("%d logins failed\n", failures);
  std::printf("TABLE|login|login call to callback, p50 / p99|%.2f / %.2f ms|libcurl discovery "
              "alone %.2f / %.2f ms|%.1fx (%zu logins)|peers %.1f%%\n",
              Percentile(all_callback, 0.5), Percentile(all_callback, 0.99),
              Percentile(all_curl, 0.5), Percentile(all_curl, 0.99),
              Percentile(all_curl, 0.5) > 0
                  ? Percentile(all_callback, 0.5) / Percentile(all_curl, 0.5)
                  : 0.0,
              all_callback.size(), 100 * Percentile(all_peer, 0.5));
  std::printf("TABLE|login|login() keeps its caller, p50 / max|%.3f / %.3f ms||||\n",
              Percentile(all_blocks, 0.5), Percentile(all_blocks, 1.0));
  qv_transport_sdk::ReleaseClient(client);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
