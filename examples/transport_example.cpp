// Logs in to an access server found through an API gateway, sends one
// request, prints its response and every network event, and logs out.
//
//   qv-transport-example <gateway-url> [msg-type] [text]
//
// With the loopback servers started by hand:
//   qv-access-server --port 8000 &
//   qv-api-gateway --port 8080 --tcp-port 8000 &
//   qv-transport-example http://127.0.0.1:8080
// QV_EX_LEVEL=verbose (or another level name) shows the library's log on the
// console.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qv_transport_sdk.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDefaultMsgType = 20;
constexpr uint32_t kSubType = 2;
constexpr auto kWait = 30s;

// g_mu guards the three done flags, which callbacks set through Signal and main reads through
// Wait. No flag is ever cleared, so each serves a single wait per run.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_login_done = false;
// Written before Signal locks g_mu and read only after Wait has seen g_login_done under the same
// mutex, which makes the plain int visible to main.
int g_login_code = 0;
bool g_response_done = false;
bool g_logout_done = false;

// Setting the flag under the lock keeps a waiter from missing the notification between testing its
// flag and going to sleep. The three flags share g_cv, so all waiters are woken and each retests
// its own.
void Signal(bool& flag) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    flag = true;
  }
  g_cv.notify_all();
}

// Returns true at once if the callback ran before the call, and false if the flag is still unset
// after kWait.
bool Wait(bool& flag) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, kWait, [&] { return flag; });
}

void OnEvent(int event, const char* desc) { std::printf("event %d %s\n", event, desc); }

void OnLogin(uint32_t serial, int code, const char* desc, const char*, void*) {
  std::printf("login  serial=%u code=%d desc=%s\n", serial, code, desc);
  g_login_code = code;
  Signal(g_login_done);
}

void OnLogout(uint32_t serial, int code, const char* desc, const char*, void*) {
  std::printf("logout serial=%u code=%d desc=%s\n", serial, code, desc);
  Signal(g_logout_done);
}

int OnResponse(qv_transport_sdk::TransportResponse* r) {
  // The precision limits printing to length bytes, so data needs no terminating zero.
  std::printf("response serial=%u code=%d type=%u-%u data=%.*s\n", r->serialNumber, r->code,
              r->msgType, r->subType, static_cast<int>(r->length), r->data ? r->data : "");
  // A message with serial 0 is printed but does not end main's wait for a response.
  if (r->serialNumber != 0) Signal(g_response_done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <gateway-url> [msg-type] [text]\n", argv[0]);
    return 2;
  }
  const std::string gateway = argv[1];
  const uint32_t msg_type = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))
                                     : kDefaultMsgType;
  const std::string text = argc > 3 ? argv[3] : "hello";

  qv_transport_sdk::SetLogLevel("example", getenv("QV_EX_LEVEL") ? getenv("QV_EX_LEVEL") : "info");
  // The presence of the variable, not its value, turns the console on: QV_EX_LEVEL=none still
  // enables it.
  qv_transport_sdk::SetLogConsole("example", getenv("QV_EX_LEVEL") != nullptr);
  qv_transport_sdk::qvTransportClient* client = qv_transport_sdk::CreateClient("example");
  client->registerObserverEvent(0, OnEvent);
  // Uses the same msg_type as the request below, and is registered before login so the handler is
  // in place before anything is sent.
  client->registerRouteMessageModule(msg_type, OnResponse);
  const std::string config = "{\"apiGateWay\":\"" + gateway + "\",\"requestHttpTimeout\":10000}";
  client->setSdkConfig(config.c_str());

  // Becomes 0 only when the request was accepted and a response arrived; the outcome of logout
  // does not change it.
  int rc = 1;
  uint32_t serial = 0;
  const char* params = R"({"userId":"example-user","appId":"example-app","sig":"example-sig","auth":"example-auth"})";
  // The order matters: a refused login skips the wait, and the code is read only once OnLogin has
  // stored it.
  if (client->login(&serial, params, OnLogin, nullptr) != 0 || !Wait(g_login_done) ||
      g_login_code != 0) {
    std::fprintf(stderr, "login failed\n");
  } else {
    uint32_t request = 0;
    const int sent = client->serializeSendMsg(&request, msg_type, kSubType, text.data(),
                                              static_cast<uint32_t>(text.size()), nullptr, true, 0,
                                              nullptr, false);
    std::printf("request serial=%u result=%d\n", request, sent);
    // A nonzero send result skips the wait, which would otherwise last up to 30 seconds.
    if (sent == 0 && Wait(g_response_done)) rc = 0;
    uint32_t out = 0;
    // Gives OnLogout time to run before the client is released.
    if (client->logout(&out, OnLogout, nullptr) == 0) Wait(g_logout_done);
  }
  qv_transport_sdk::ReleaseClient(client);
  return rc;
}
