// The whole transport client against the loopback access server and gateway:
// request/response round trips (serializeSendMsg to the route callback) and
// pipelined requests for 100-byte and 16 KiB bodies, side by side with the
// bare libevent client doing the same exchange; login time; time from a
// server restart to "relogin success"; CPU time and wake-ups of an idle
// logged-in client.
//   bench_client [--rounds N] [--pipelined N] [--idle-seconds S]
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_libevent_client.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "qv_transport_sdk.h"

namespace {

using namespace std::chrono_literals;
using qv::bench::RoundTripStats;
using qv::test_support::AccessServer;
using qv::test_support::ApiGateway;
using Clock = std::chrono::steady_clock;

// An idle client is measured first, with its servers in a forked child; login, round trips,
// pipelining and a server restart follow, with the servers in this process. Client callbacks
// record what happened in one global Signals object under its mutex and wake the measuring thread,
// which resets or samples a field, starts an operation and waits for the field to change. The
// object is shared by whatever client is live, so the code runs one client at a time. The bare
// client sends frames of the same type and body size to the same server.
constexpr uint32_t kMsgType = 20;
constexpr uint32_t kSubType = 3;
constexpr auto kWait = 10s;
constexpr int kConnectTimeoutMs = 5000;
// Round trips made before sampling starts; they appear neither in the latencies nor in the rate.
constexpr size_t kWarmup = 200;
constexpr int kLoginRuns = 5;
// This and the next value index Signals::events, so they must stay below its 16 slots.
constexpr int kNetworkReloginSuccess = 5;
constexpr int kNetworkRelogging = 4;

// The clock's starting point is arbitrary, so only differences between two calls mean anything.
double NowUs() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// What the callbacks report back to the benchmark thread.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset: each wait compares it with a value sampled before sending.
  size_t responses = 0;
  int failures = 0;
  bool login_done = false;
  int login_code = 0;
  bool logout_done = false;
  int events[16] = {0};

  // Returns the predicate's last value, so false means the time ran out. The predicate runs with
  // mu held and must not lock it again.
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};
Signals g;

int OnResponse(qv_transport_sdk::TransportResponse* r) {
  std::lock_guard<std::mutex> lock(g.mu);
  ++g.responses;
  // A response with an error code still counts as a response, so the waits end normally and main
  // reports the failures later.
  if (r->code != 0) ++g.failures;
  g.cv.notify_all();
  return 0;
}
void OnLogin(uint32_t, int code, const char*, const char*, void*) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.login_done = true;
  g.login_code = code;
  g.cv.notify_all();
}
void OnLogout(uint32_t, int, const char*, const char*, void*) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.logout_done = true;
  g.cv.notify_all();
}
void OnEvent(int event, const char*) {
  std::lock_guard<std::mutex> lock(g.mu);
  // A code outside the array is not recorded, though waiters are still woken to check their
  // predicates.
  if (event >= 0 && event < 16) ++g.events[event];
  g.cv.notify_all();
}

std::string Body(size_t size) { return std::string(size, 'b'); }

// Uses the same message type, subtype and body as SendOne, so both sides of the comparison ask for
// the same exchange.
std::string RequestFrame(size_t body) {
  return AccessServer::MakeFrame(kMsgType, 1, kSubType, Body(body));
}

// The caller owns the client and hands it to ReleaseClient. OnResponse is registered for kMsgType,
// the type that SendOne sends.
qv_transport_sdk::qvTransportClient* NewClient(const std::string& gateway) {
  qv_transport_sdk::qvTransportClient* client = qv_transport_sdk::CreateClient("bench");
  client->registerObserverEvent(0, OnEvent);
  client->registerRouteMessageModule(kMsgType, OnResponse);
  const std::string cfg = "{\"apiGateWay\":\"" + gateway +
                          "\",\"requestHttpConnectTimeout\":1000,\"tcpConnectTimeout\":2000}";
  client->setSdkConfig(cfg.c_str());
  return client;
}

const char* kParams = R"({"userId":"bench","appId":"bench-app","sig":"s","auth":"a"})";

// Milliseconds from the login call to its callback; -1 on failure.
double Login(qv_transport_sdk::qvTransportClient* client) {
  {
    // Cleared before the call, because the callback may run before login returns; clearing it
    // afterwards could erase the signal.
    std::lock_guard<std::mutex> lock(g.mu);
    g.login_done = false;
  }
  uint32_t serial = 0;
  const auto start = Clock::now();
  // A refused call, no callback within kWait and a non-zero login code all give -1.
  if (client->login(&serial, kParams, OnLogin, nullptr) != 0) return -1;
  if (!g.Wait([] { return g.login_done; }) || g.login_code != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Logout(qv_transport_sdk::qvTransportClient* client) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.logout_done = false;
  }
  uint32_t serial = 0;
  // Waits only if the call was accepted. A timeout is ignored, so the caller is not told whether
  // the logout completed.
  if (client->logout(&serial, OnLogout, nullptr) == 0) g.Wait([] { return g.logout_done; });
}

// True means only that the client accepted the message; the response arrives later through
// OnResponse.
bool SendOne(qv_transport_sdk::qvTransportClient* client, const std::string& body) {
  uint32_t serial = 0;
  return client->serializeSendMsg(&serial, kMsgType, kSubType, body.data(),
                                  static_cast<uint32_t>(body.size()), nullptr, true, 0, nullptr,
                                  false) == 0;
}

bool ClientPingPong(qv_transport_sdk::qvTransportClient* client, size_t size, size_t rounds,
                    RoundTripStats* out) {
  const std::string body = Body(size);
  std::vector<double> rtts;
  rtts.reserve(rounds);
  double start = 0;
  for (size_t i = 0; i < kWarmup + rounds; ++i) {
    // The clock for the overall rate starts here, after the warm-up rounds.
    if (i == kWarmup) start = NowUs();
    size_t before;
    {
      std::lock_guard<std::mutex> lock(g.mu);
      // Sampled before sending, so a reply that arrives before the wait begins is still noticed.
      // With one request in flight, any increase is the reply to it.
      before = g.responses;
    }
    const double t0 = NowUs();
    if (!SendOne(client, body)) return false;
    if (!g.Wait([&] { return g.responses > before; })) return false;
    // The time includes waking this thread from the condition variable, which is part of what a
    // caller would see.
    if (i >= kWarmup) rtts.push_back(NowUs() - t0);
  }
  *out = qv::bench::ComputeStats(std::move(rtts), (NowUs() - start) / 1e6);
  return true;
}

// Requests per second with `count` requests in flight at once.
double ClientPipelined(qv_transport_sdk::qvTransportClient* client, size_t size, size_t count) {
  const std::string body = Body(size);
  size_t before;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Taken before the first send, since replies can arrive while later requests are still being
    // sent.
    before = g.responses;
  }
  const double start = NowUs();
  for (size_t i = 0; i < count; ++i) {
    if (!SendOne(client, body)) return -1;
  }
  if (!g.Wait([&] { return g.responses >= before + count; }, 60s)) return -1;
  // Microseconds become seconds first: 5000 replies in 250000 us give 5000 / 0.25 = 20000 requests
  // per second.
  return count / ((NowUs() - start) / 1e6);
}

// The bare libevent baseline for pipelining: write every frame at once on
// one connection and read until as many replies arrived.
double BarePipelined(uint16_t port, size_t size, size_t count) {
  event_base* base = event_base_new();
  // With this option, freeing the bufferevent also closes its socket.
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  struct State {
    size_t replies = 0;
    size_t target = 0;
    bool connected = false;
    bool failed = false;
    event_base* base = nullptr;
  } st;
  st.target = count;
  st.base = base;
  bufferevent_setcb(
      bev,
      [](bufferevent* b, void* arg) {
        auto* s = static_cast<State*>(arg);
        evbuffer* in = bufferevent_get_input(b);
        // One read can bring several replies, so the loop takes every complete frame. Stopping
        // after the first would leave the others waiting until more data arrived.
        for (;;) {
          unsigned char head[5];
          // Copies up to five bytes without consuming them, so an incomplete frame stays in the
          // buffer for the next callback.
          const ev_ssize_t n = evbuffer_copyout(in, head, sizeof(head));
          if (n <= 0) break;
          uint32_t len = 0;
          int used = 0;
          bool done = false;
          for (int i = 0; i < n && i < 5; ++i) {
            // The length prefix holds seven bits per byte, lowest first, and a set top bit means
            // another byte follows. Bytes 0xAC 0x02 give 44 + (2 << 7) = 300, with used = 2.
            len |= static_cast<uint32_t>(head[i] & 0x7f) << (7 * i);
            used = i + 1;
            if (!(head[i] & 0x80)) {
              done = true;
              break;
            }
          }
          // Either the prefix or the body is still incomplete; the next read callback starts again
          // from the same first byte.
          if (!done || evbuffer_get_length(in) < len + used) break;
          evbuffer_drain(in, len + used);
          // Leaves the event loop once enough replies are in, so the waiting code can stop the
          // clock.
          if (++s->replies >= s->target) event_base_loopbreak(s->base);
        }
      },
      nullptr,
      [](bufferevent*, short what, void* arg) {
        auto* s = static_cast<State*>(arg);
        if (what & BEV_EVENT_CONNECTED) {
          s->connected = true;
        } else {
          s->failed = true;
        }
        // Both a finished connect and a failure must end the loop, or the dispatch call below
        // would not hand control back.
        event_base_loopbreak(s->base);
      },
      &st);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  double rate = -1;
  if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // Runs until the event callback reports the outcome of the connect, which keeps connection
    // time out of the rate.
    event_base_dispatch(base);
    if (st.connected) {
      const std::string frame = RequestFrame(size);
      const double start = NowUs();
      // These writes only fill the output buffer; the loop that follows sends them. For 5000
      // bodies of 16 KiB that is about 82 MB held in memory.
      for (size_t i = 0; i < count; ++i) bufferevent_write(bev, frame.data(), frame.size());
      while (!st.failed && st.replies < count) event_base_loop(base, EVLOOP_ONCE);
      if (st.replies >= count) rate = count / ((NowUs() - start) / 1e6);
    }
  }
  // The bufferevent belongs to the base and must be freed before it.
  bufferevent_free(bev);
  event_base_free(base);
  return rate;
}

// Adds user and system time, with the microsecond parts scaled to seconds.
double CpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The idle client runs alone in this process; the servers in a child, so
// that the figures are the client's own.
void IdleFigures(int seconds) {
  // The pipe carries the gateway's port from child to parent and also tells the parent that the
  // servers are up.
  int ports[2];
  if (pipe(ports) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    // The child only writes, so it drops the read end.
    close(ports[0]);
    AccessServer server;
    ApiGateway gateway;
    // _exit leaves the child without running exit handlers or flushing output buffers inherited
    // from the parent.
    if (!server.Start(0) || !gateway.Start()) _exit(1);
    gateway.SetConnectors({{"127.0.0.1", server.port()}});
    const uint16_t port = gateway.port();
    if (write(ports[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    pause();  // until the parent ends it
    _exit(0);
  }
  // The parent must close its own write end. Otherwise the read below would never see end of file,
  // and would block, if the child exited before sending a port.
  close(ports[1]);
  uint16_t gateway_port = 0;
  const bool got = read(ports[0], &gateway_port, sizeof(gateway_port)) == sizeof(gateway_port);
  close(ports[0]);
  if (got) {
    auto* client = NewClient("http://127.0.0.1:" + std::to_string(gateway_port));
    if (Login(client) >= 0) {
      // Lets the work that follows a login settle before the first sample.
      std::this_thread::sleep_for(1s);
      rusage before{}, after{};
      // RUSAGE_SELF covers all threads of this process but not the child, so the servers' work
      // stays out.
      getrusage(RUSAGE_SELF, &before);
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      getrusage(RUSAGE_SELF, &after);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu = CpuSeconds(after) - CpuSeconds(before);
      // Context switches, voluntary and involuntary, serve as the measure of wake-ups.
      const double wakeups = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
      // Both figures are divided by the measured wall time, not the requested seconds: 0.01 s of
      // CPU over 10 s prints as 0.100%.
      std::printf("idle logged-in client: cpu %.3f%% of one core, %.1f wake-ups/s (%d s)\n",
                  100.0 * cpu / wall, wakeups / wall, seconds);
      Logout(client);
    } else {
      std::printf("idle logged-in client: login failed\n");
    }
    qv_transport_sdk::ReleaseClient(client);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 5000;
  size_t pipelined = 5000;
  int idle_seconds = 10;
  // Options come in pairs of name and value. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--pipelined")) pipelined = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--idle-seconds")) idle_seconds = std::atoi(argv[i + 1]);
  }

  // The idle figures first, before this process has servers of its own.
  IdleFigures(idle_seconds);

  AccessServer server;
  ApiGateway gateway;
  if (!server.Start(0) || !gateway.Start()) {
    std::fprintf(stderr, "cannot start the loopback peers\n");
    return 1;
  }
  // Both clients talk to this one server, so its reply settings apply to both sides of each
  // comparison.
  server.SetRequestResult(200);
  server.SetEchoRequestData(true);
  gateway.SetConnectors({{"127.0.0.1", server.port()}});
  const std::string gateway_url = gateway.BaseUrl();
  auto* client = NewClient(gateway_url);

  std::vector<double> login_ms;
  for (int i = 0; i < kLoginRuns; ++i) {
    const double ms = Login(client);
    if (ms < 0) {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
    login_ms.push_back(ms);
    // The last login is kept, because the measurements below need a logged-in client.
    if (i + 1 < kLoginRuns) Logout(client);
  }
  std::sort(login_ms.begin(), login_ms.end());
  // After sorting, the middle of the five runs is index 2.
  std::printf("login call to login callback: median %.2f ms (min %.2f, max %.2f, %d runs)\n",
              login_ms[login_ms.size() / 2], login_ms.front(), login_ms.back(), kLoginRuns);

  for (size_t size : {size_t(100), size_t(16384)}) {
    RoundTripStats whole, bare;
    if (!ClientPingPong(client, size, rounds, &whole)) {
      std::fprintf(stderr, "client round trips with %zu-byte bodies failed\n", size);
      return 1;
    }
    // The baseline opens its own connection for each body size, while the client under test keeps
    // its session.
    qv::bench::BareLibeventClient baseline;
    if (!baseline.Connect("127.0.0.1", server.port(), kConnectTimeoutMs)) return 1;
    bare = baseline.PingPong(RequestFrame(size), rounds);
    const double client_rate = ClientPipelined(client, size, pipelined);
    const double bare_rate = BarePipelined(server.port(), size, pipelined);
    std::printf("%6zu B  client: %s\n", size, qv::bench::FormatStats(whole).c_str());
    std::printf("%6zu B  bare  : %s\n", size, qv::bench::FormatStats(bare).c_str());
    // Targets are printed for the reader and do not affect the exit code. A missing bare figure
    // prints as ratio 0.00 instead of dividing by zero.
    std::printf("%6zu B  p50 ratio client/bare %.2f (target <= 2.0)\n", size,
                bare.p50_us > 0 ? whole.p50_us / bare.p50_us : 0.0);
    std::printf("%6zu B  pipelined %zu: client %.0f req/s, bare %.0f req/s, ratio %.2f (target >= 0.50)\n",
                size, pipelined, client_rate, bare_rate, bare_rate > 0 ? client_rate / bare_rate : 0.0);
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.failures) std::printf("responses with a non-zero code: %d\n", g.failures);
  }

  // Server restart: stop, start again (same port when it is free), and time
  // until the client reports "relogin success".
  const uint16_t port = server.port();
  int relogins;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Sampled before the stop, so only a relogin that follows it can end the later wait.
    relogins = g.events[kNetworkReloginSuccess];
  }
  server.Stop();
  // Gives the client up to kWait to notice the loss before the clock starts. The result is not
  // checked, so the run goes on either way.
  g.Wait([] { return g.events[kNetworkRelogging] > 0; });
  AccessServer again;
  const auto restart = Clock::now();
  // If the old port cannot be taken again, any free one will do, but the gateway must then name it
  // so that the client can find the server.
  if (!again.Start(port)) {
    again.Start(0);
    gateway.SetConnectors({{"127.0.0.1", again.port()}});
  }
  // The clock started before the new server did, so the figure includes the server's own start-up.
  if (g.Wait([&] { return g.events[kNetworkReloginSuccess] > relogins; }, 60s)) {
    std::printf("server restart to relogin success: %.0f ms (%s port)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - restart).count(),
                again.port() == port ? "same" : "new");
  } else {
    std::printf("server restart to relogin success: none within 60 s\n");
  }
  Logout(client);
  qv_transport_sdk::ReleaseClient(client);
  return 0;
}
