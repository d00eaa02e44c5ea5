// The transport client's message path, driven only through
// qv_transport_sdk.h, beside its references in the same run and in
// interleaved rounds:
//   - the bare libevent client (bench/tcp) and a blocking send/recv loop (the
//     kernel's floor) against the same loopback access server, which answers
//     in its lean echo mode so that it is not the bottleneck;
//   - a mosquitto broker of its own (started on a free loopback port, stopped
//     by pid) with a libmosquitto client at QoS 1.
// Cases: sequential round trips (p50) of 100 B and 16 KiB, windows of 64 and
// 512 requests in flight (100 B), 1 MiB frames one at a time and 512 in
// flight (time-outs, peak memory), and an idle logged-in client (wake-ups
// per second and CPU per thread). The servers run in a child process; their
// CPU is printed beside every windowed figure.
//   bench_message_path [--rounds N] [--idle-seconds S] [--scale F]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bare_libevent_client.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "qv_transport_sdk.h"
#include "references.h"

namespace {

using namespace std::chrono_literals;
using qv::test_support::AccessServer;
using qv::test_support::ApiGateway;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMsgType = 20;
constexpr uint32_t kSubType = 3;
constexpr int kTimeoutCode = -174013;
constexpr const char* kModule = "bench-message-path";
constexpr const char* kParams = R"({"userId":"bench","appId":"bench-app","sig":"sig-7f3a9","auth":"auth-9c2e1"})";
constexpr size_t kTraceIdLength = 32;

double NowUs() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double P50(std::vector<double> v) { return qv::bench::ComputeStats(std::move(v), 1).p50_us; }

double CpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ------------------------------------------------------------ the client

struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  size_t responses = 0;
  size_t timeouts = 0;
  size_t failures = 0;
  bool loginDone = false;
  int loginCode = 0;
  // Windowed runs: the route callback (receive thread) sends the next
  // request until `target` were sent.
  bool windowed = false;
  size_t sent = 0;
  size_t target = 0;
  const std::string* body = nullptr;
  // The waiter is woken only once the responses reach this count: a wake-up
  // per response would cost the client's own figures.
  size_t wakeAt = 0;
};
Signals g;
qv_transport_sdk::qvTransportClient* g_client = nullptr;

bool SendOne(const std::string& body) {
  uint32_t serial = 0;
  return g_client->serializeSendMsg(&serial, kMsgType, kSubType, body.data(), static_cast<uint32_t>(body.size()),
                                    nullptr, true, 0, nullptr, false) == 0;
}

int OnResponse(qv_transport_sdk::TransportResponse* r) {
  const std::string* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    ++g.responses;
    if (r->code == kTimeoutCode) ++g.timeouts;
    if (r->code != 0) ++g.failures;
    if (g.windowed && g.sent < g.target) {
      ++g.sent;
      next = g.body;
    }
    if (g.responses >= g.wakeAt) g.cv.notify_all();
  }
  if (next) SendOne(*next);
  return 0;
}

void OnLogin(uint32_t, int code, const char*, const char*, void*) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.loginDone = true;
  g.loginCode = code;
  g.cv.notify_all();
}

template <typename Pred>
bool Wait(Pred pred, std::chrono::milliseconds timeout = 60s) {
  std::unique_lock<std::mutex> lock(g.mu);
  return g.cv.wait_for(lock, timeout, pred);
}

bool LoginClient(uint16_t gatewayPort) {
  g_client = qv_transport_sdk::CreateClient(kModule);
  g_client->registerRouteMessageModule(kMsgType, OnResponse);
  const std::string cfg = "{\"apiGateWay\":\"http://127.0.0.1:" + std::to_string(gatewayPort) +
                          "\",\"requestHttpConnectTimeout\":1000,\"tcpConnectTimeout\":2000}";
  g_client->setSdkConfig(cfg.c_str());
  uint32_t serial = 0;
  if (g_client->login(&serial, kParams, OnLogin, nullptr) != 0) return false;
  return Wait([] { return g.loginDone; }, 20s) && g.loginCode == 0;
}

std::vector<double> ClientPingPong(const std::string& body, size_t rounds) {
  std::vector<double> rtts;
  rtts.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(g.mu);
      before = g.responses;
      g.wakeAt = before + 1;
    }
    const double t0 = NowUs();
    if (!SendOne(body) || !Wait([&] { return g.responses > before; })) return {};
    rtts.push_back(NowUs() - t0);
  }
  return rtts;
}

// Requests per second with `window` in flight, `total` in all; -1 on failure.
double ClientWindowed(const std::string& body, size_t window, size_t total, size_t* timeouts = nullptr) {
  size_t before, timeoutsBefore;
  const size_t first = std::min(window, total);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    before = g.responses;
    g.wakeAt = before + total;
    timeoutsBefore = g.timeouts;
    g.windowed = true;
    g.sent = first;
    g.target = total;
    g.body = &body;
  }
  const double start = NowUs();
  for (size_t i = 0; i < first; ++i) {
    if (!SendOne(body)) return -1;
  }
  const bool done = Wait([&] { return g.responses >= before + total; }, 120s);
  const double seconds = (NowUs() - start) / 1e6;
  std::lock_guard<std::mutex> lock(g.mu);
  g.windowed = false;
  if (timeouts) *timeouts = g.timeouts - timeoutsBefore;
  return done ? total / seconds : -1;
}

// ------------------------------------------------------------ figures

// One windowed figure with the CPU its server used meanwhile.
struct Rate {
  double perSecond = -1;
  double serverCpu = 0;   // percent of one core
  double clientCpuUs = 0;  // this process's CPU per request
};

template <typename Run>
Rate Measure(pid_t server, size_t total, Run run) {
  const double serverBefore = qv::bench::ProcessCpuSeconds(server);
  const double selfBefore = CpuSelf();
  const double start = NowUs();
  Rate r;
  r.perSecond = run();
  const double wall = (NowUs() - start) / 1e6;
  r.serverCpu = wall > 0 ? 100.0 * (qv::bench::ProcessCpuSeconds(server) - serverBefore) / wall : 0;
  r.clientCpuUs = total > 0 ? 1e6 * (CpuSelf() - selfBefore) / total : 0;
  return r;
}

// Figures of one case over the rounds.
struct Series {
  std::vector<double> values;
  std::vector<double> serverCpu;
  std::vector<double> clientCpuUs;
  void Add(double v) { values.push_back(v); }
  void Add(const Rate& r) {
    values.push_back(r.perSecond);
    serverCpu.push_back(r.serverCpu);
    clientCpuUs.push_back(r.clientCpuUs);
  }
};
std::map<std::string, Series> g_series;
std::vector<std::string> g_order;

void Record(const std::string& name, double v) {
  if (!g_series.count(name)) g_order.push_back(name);
  g_series[name].Add(v);
}
void Record(const std::string& name, const Rate& r) {
  if (!g_series.count(name)) g_order.push_back(name);
  g_series[name].Add(r);
}

std::string Frame(size_t body) {
  return AccessServer::MakeFrame(kMsgType, 1, kSubType, std::string(body, 'b'), 0, std::string(kTraceIdLength, 'T'));
}

std::string Round(const std::vector<double>& v, const char* format) {
  std::string out;
  char buf[64];
  for (double x : v) {
    std::snprintf(buf, sizeof(buf), format, x);
    out += out.empty() ? "" : " ";
    out += buf;
  }
  return out;
}

double g_idleWakeups = 0;
double g_idleCpuPercent = 0;

void IdleFigures(int seconds) {
  std::this_thread::sleep_for(1s);  // settle after login
  const auto before = qv::bench::SampleThreads();
  const double cpuBefore = CpuSelf();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = qv::bench::SampleThreads();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSelf() - cpuBefore;
  std::printf("idle logged-in client, %d s: %.4f %% of one core in all\n", seconds, 100.0 * cpu / wall);
  double total = 0;
  const pid_t self = getpid();
  for (const auto& a : after) {
    if (a.tid == self) continue;  // this bench's own sleeping thread
    uint64_t switches0 = 0;
    double cpu0 = 0;
    for (const auto& b : before) {
      if (b.tid == a.tid) {
        switches0 = b.switches;
        cpu0 = b.cpu_seconds;
      }
    }
    const double rate = (a.switches - switches0) / wall;
    total += rate;
    std::printf("  thread %-16s %7.1f wake-ups/s  %.4f %% cpu\n", a.name.c_str(), rate,
                100.0 * (a.cpu_seconds - cpu0) / wall);
  }
  std::printf("  all client threads  %7.1f wake-ups/s (target <= 10)\n", total);
  g_idleWakeups = total;
  g_idleCpuPercent = 100.0 * cpu / wall;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int idleSeconds = 10;
  double scale = 1.0;  // request counts per case
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--idle-seconds")) idleSeconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--scale")) scale = std::atof(argv[i + 1]);
  }
  auto n = [&](size_t count) { return std::max<size_t>(1, static_cast<size_t>(count * scale)); };
  std::signal(SIGPIPE, SIG_IGN);

  // The servers in a child, started before this process has threads: their
  // CPU is measured apart from the client's.
  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(ports[0]);
    AccessServer access;
    ApiGateway gateway;
    if (!access.Start(0) || !gateway.Start()) _exit(1);
    access.SetLeanEcho(kMsgType);
    gateway.SetConnectors({{"127.0.0.1", access.port()}});
    const uint16_t both[2] = {access.port(), gateway.port()};
    if (write(ports[1], both, sizeof(both)) != sizeof(both)) _exit(1);
    pause();
    _exit(0);
  }
  close(ports[1]);
  uint16_t both[2] = {0, 0};
  if (read(ports[0], both, sizeof(both)) != sizeof(both)) return 1;
  close(ports[0]);
  const uint16_t accessPort = both[0];

  auto finish = [&](int code) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return code;
  };
  if (!LoginClient(both[1])) {
    std::fprintf(stderr, "login failed\n");
    return finish(1);
  }
  IdleFigures(idleSeconds);

  qv::bench::MosquittoBroker broker;
  qv::bench::MosquittoEcho mqtt;
  const bool haveBroker = broker.Start() && mqtt.Connect(broker.port());
  if (!haveBroker) std::printf("mosquitto broker not available: its columns stay empty\n");

  const std::string body100(100, 'b'), body16k(16384, 'b'), body1m(1u << 20, 'b');
  const std::string frame100 = Frame(100), frame16k = Frame(16384), frame1m = Frame(1u << 20);
  // Warm-up of every path.
  ClientPingPong(body100, 200);
  qv::bench::BareLibeventClient warm;
  warm.Connect("127.0.0.1", accessPort, 5000);
  warm.PingPong(frame100, 200);
  if (haveBroker) mqtt.PingPong(100, 200);

  std::printf("%d interleaved rounds; request counts x%.2f\n", rounds, scale);
  for (int round = 1; round <= rounds; ++round) {
    for (auto [size, body, frame] : {std::make_tuple(size_t{100}, &body100, &frame100),
                                     std::make_tuple(size_t{16384}, &body16k, &frame16k)}) {
      const std::string tag = size == 100 ? "100 B" : "16 KiB";
      const size_t count = n(2000);
      Record("seq " + tag + " p50 us: client", P50(ClientPingPong(*body, count)));
      qv::bench::BareLibeventClient bare;
      bare.Connect("127.0.0.1", accessPort, 5000);
      Record("seq " + tag + " p50 us: bare libevent", bare.PingPong(*frame, count).p50_us);
      Record("seq " + tag + " p50 us: blocking floor", P50(qv::bench::BlockingPingPong(accessPort, *frame, count)));
      if (haveBroker) Record("seq " + tag + " p50 us: mosquitto QoS 1", P50(mqtt.PingPong(size, count)));
    }
    {
      const size_t total = n(50000);
      Record("window 64, 100 B, req/s: client",
             Measure(server, total, [&] { return ClientWindowed(body100, 64, total); }));
      Record("window 64, 100 B, req/s: bare libevent",
             Measure(server, total, [&] { return qv::bench::BareWindowed(accessPort, frame100, 64, total); }));
      if (haveBroker) {
        Record("window 64, 100 B, req/s: mosquitto QoS 1",
               Measure(broker.pid(), total, [&] { return mqtt.Windowed(100, 64, total); }));
      }
    }
    {
      const size_t total = n(100000);
      Record("window 512, 100 B, req/s: client",
             Measure(server, total, [&] { return ClientWindowed(body100, 512, total); }));
      Record("window 512, 100 B, req/s: bare libevent",
             Measure(server, total, [&] { return qv::bench::BareWindowed(accessPort, frame100, 512, total); }));
    }
    {
      const size_t count = n(200);
      Record("seq 1 MiB p50 us: client", P50(ClientPingPong(body1m, count)));
      qv::bench::BareLibeventClient bare;
      bare.Connect("127.0.0.1", accessPort, 5000);
      Record("seq 1 MiB p50 us: bare libevent", bare.PingPong(frame1m, count).p50_us);
    }
    std::printf("round %d done\n", round);
    std::fflush(stdout);
  }

  // Ratios are client / reference: for p50 lower is better, for rates higher.
  std::printf("\n%-45s %12s   %s\n", "case", "median", "rounds");
  for (const std::string& name : g_order) {
    const Series& s = g_series[name];
    std::printf("%-45s %12.1f   [%s]", name.c_str(), Median(s.values), Round(s.values, "%.1f").c_str());
    if (!s.serverCpu.empty()) {
      std::printf("  server cpu %.0f%% [%s]  client cpu %.1f us/req", Median(s.serverCpu),
                  Round(s.serverCpu, "%.0f").c_str(), Median(s.clientCpuUs));
    }
    std::printf("\n");
  }
  std::vector<std::string> table;
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!g_series.count(a) || !g_series.count(b)) return;
    const auto& x = g_series[a].values;
    const auto& y = g_series[b].values;
    std::vector<double> per;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) per.push_back(y[i] > 0 ? x[i] / y[i] : 0);
    if (per.empty()) return;
    const std::string reference = b.substr(b.find(':') + 2);
    std::printf("ratio %-58s %.2f  [%s]\n", (a + " / " + reference).c_str(), Median(per),
                Round(per, "%.2f").c_str());
    // One row of run_all.sh's table: medians, the ratio's median and range,
    // the server's CPU in the client's run.
    const auto range = std::minmax_element(per.begin(), per.end());
    char row[512];
    const Series& client = g_series[a];
    // The peer's CPU in the client's run, then in the reference's.
    const Series& ref = g_series[b];
    const std::string cpu = client.serverCpu.empty() || ref.serverCpu.empty()
                                ? ""
                                : std::to_string(static_cast<int>(Median(client.serverCpu))) + "% / " +
                                      std::to_string(static_cast<int>(Median(ref.serverCpu))) + "%";
    std::snprintf(row, sizeof(row), "TABLE|msgpath|%s vs %s|%.1f|%.1f|%.2f (%.2f-%.2f)|%s",
                  a.substr(0, a.find(':')).c_str(), reference.c_str(), Median(x), Median(y), Median(per),
                  *range.first, *range.second, cpu.c_str());
    table.push_back(row);
  };
  std::printf("\n");
  for (const char* tag : {"seq 100 B p50 us", "seq 16 KiB p50 us", "seq 1 MiB p50 us"}) {
    const std::string t = tag;
    ratio(t + ": client", t + ": bare libevent");
    ratio(t + ": client", t + ": blocking floor");
    ratio(t + ": client", t + ": mosquitto QoS 1");
  }
  for (const char* tag : {"window 64, 100 B, req/s", "window 512, 100 B, req/s"}) {
    const std::string t = tag;
    ratio(t + ": client", t + ": bare libevent");
    ratio(t + ": client", t + ": mosquitto QoS 1");
  }

  // 1 MiB requests, 512 in flight: no request may time out while its frame
  // still waits inside the client.
  {
    const size_t total = n(1024);
    const size_t peakBefore = qv::bench::PeakRssKiB();
    size_t timeouts = 0;
    const Rate r = Measure(server, total, [&] { return ClientWindowed(body1m, 512, total, &timeouts); });
    const double bare = qv::bench::BareWindowed(accessPort, frame1m, 512, total);
    const size_t peakAfter = qv::bench::PeakRssKiB();
    std::printf("\n1 MiB x window 512, %zu requests: client %.0f req/s (server cpu %.0f%%), bare libevent %.0f req/s, "
                "ratio %.2f; time-outs %zu; VmHWM %zu -> %zu KiB\n",
                total, r.perSecond, r.serverCpu, bare, bare > 0 ? r.perSecond / bare : 0, timeouts, peakBefore,
                peakAfter);
    char row[256];
    std::snprintf(row, sizeof(row), "TABLE|msgpath|1 MiB x window 512 req/s (time-outs %zu, VmHWM %zu MiB)|%.0f|%.0f|%.2f|%.0f%%",
                  timeouts, peakAfter >> 10, r.perSecond, bare, bare > 0 ? r.perSecond / bare : 0, r.serverCpu);
    table.push_back(row);
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    std::printf("responses with a non-zero code: %zu (time-outs %zu)\n", g.failures, g.timeouts);
  }
  char idleRow[160];
  std::snprintf(idleRow, sizeof(idleRow), "TABLE|msgpath|idle logged-in client wake-ups/s, %% of a core|%.1f/s, %.3f%%|<= 10/s, < 0.1%%||",
                g_idleWakeups, g_idleCpuPercent);
  table.insert(table.begin(), idleRow);
  std::printf("\n");
  for (const std::string& row : table) std::printf("%s\n", row.c_str());

  qv_transport_sdk::ReleaseClient(g_client);
  return finish(0);  // the libmosquitto client, then the broker, go at scope end
}
