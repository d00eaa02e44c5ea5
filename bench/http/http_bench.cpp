// Both HTTP clients of the transport library beside libcurl, over loopback,
// against the test gateway run in a child process (its CPU is reported
// beside every figure, so a saturated peer shows):
//   qv-bench-http [--requests N] [--rounds R] [--only TEXT]
// Cases: the blocking client and the asynchronous engine, HTTP and HTTPS,
// a new connection per request and (blocking client) keep-alive, the engine
// also with 8 requests in flight, each beside libcurl doing the same
// requests (easy interface; multi interface for the requests in flight) in
// the same round. Rounds interleave the two, alternating which goes first.
// Last, the wake-ups of an idle engine's loop thread. Both clients trust the
// same store: the system's CA bundle with the test CA appended, so that
// loading the store costs what it costs on a user's machine.
//
// Rows starting with "TABLE|" are what bench/run_all.sh gathers.
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tls.h"
#include "net/http/libevent/http_client_manager.h"
#include "peer_process.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/test_certs.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::PeerProcess;
using qv::test_support::ApiGateway;
using qv::test_support::GatewayOptions;

constexpr const char* kPath = "/v2/lumora/appid/bench/ap/access/get?sig=S";
constexpr const char* kBody = "{\"accType\":\"bench\",\"uId\":\"u\"}";
constexpr int kWarmup = 3;
constexpr auto kCompletionWait = std::chrono::seconds(30);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The trust store both clients load: the system bundle plus the test CA.
struct TrustStore {
  std::string dir;
  std::string bundle;
  std::string empty_dir;
  int certificates = 0;

  bool Make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-trust-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir = tmpl;
    bundle = dir + "/bundle.pem";
    empty_dir = dir + "/certs";
    std::filesystem::create_directory(empty_dir);
    std::ifstream system_store(X509_get_default_cert_file(), std::ios::binary);
    std::stringstream text;
    text << system_store.rdbuf() << "\n" << qv::test_support::TestCertificates::Instance().CaPem();
    const std::string all = text.str();
    for (size_t at = all.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = all.find("BEGIN CERTIFICATE", at + 1)) {
      ++certificates;
    }
    std::ofstream(bundle, std::ios::binary) << all;
    setenv(X509_get_default_cert_file_env(), bundle.c_str(), 1);
    setenv(X509_get_default_cert_dir_env(), empty_dir.c_str(), 1);
    return true;
  }
  ~TrustStore() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// One client under measurement: `one` runs one request, true on a 200.
// A client that keeps several requests in flight runs the whole batch in
// `batch` instead (returns how many got a 200); per-request times are then
// not taken.
struct Runner {
  std::string name;
  std::function<bool()> one;
  std::function<int(int)> batch;
};

struct Figures {
  int ok = 0;
  double rate = 0;        // requests per second
  double p50_ms = 0;
  double p99_ms = 0;
  double peer_cpu = 0;    // the gateway's CPU, share of one core
  double client_cpu_us = 0;  // this process's CPU per request
};

Figures Measure(const PeerProcess& peers, int n, const Runner& runner) {
  if (runner.batch) {
    runner.batch(kWarmup);
  } else {
    for (int i = 0; i < kWarmup; ++i) runner.one();
  }
  std::vector<double> times;
  times.reserve(n);
  Figures f;
  const double peer0 = peers.CpuSeconds();
  const double self0 = SelfCpuSeconds();
  const auto start = Clock::now();
  if (runner.batch) {
    f.ok = runner.batch(n);
  } else {
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      if (runner.one()) ++f.ok;
      times.push_back(Ms(Clock::now() - t0));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.rate = f.ok / wall;
  f.p50_ms = Percentile(times, 0.5);
  f.p99_ms = Percentile(times, 0.99);
  f.peer_cpu = (peers.CpuSeconds() - peer0) / wall;
  f.client_cpu_us = (SelfCpuSeconds() - self0) * 1e6 / n;
  return f;
}

// ---------------------------------------------------------------- clients

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl's easy interface, one handle for the whole measurement (its CA
// store is then loaded once and cached with the handle).
class CurlClient {
 public:
  CurlClient(const std::string& url, bool reuse, const TrustStore& trust)
      : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json;charset=utf-8");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, trust.bundle.c_str());
    // No CA directory: libcurl keeps a store loaded from a CA file only
    // (CURLOPT_CA_CACHE_TIMEOUT), so it then loads the bundle once.
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CA_CACHE_TIMEOUT, -1L);
    // Full handshakes, as the project's clients make: no session resumption.
    curl_easy_setopt(curl_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  ~CurlClient() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  CURL* handle() const { return curl_; }
  bool One() {
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The asynchronous engine, one request at a time: the time from AddRequest
// to the completion is what a caller waits for each request.
class EngineClient {
 public:
  explicit EngineClient(std::string url) : url_(std::move(url)), engine_("bench", "bench") {
    engine_.SetAddressFamily(AF_INET);
  }
  bool One() {
    int code = -1;
    bool done = false;
    engine_.AddRequest("bench", url_, {}, kBody,
                       [&](int c, const std::string&, const std::string&) {
                         std::lock_guard<std::mutex> lock(mu_);
                         code = c;
                         done = true;
                         // Under the lock: the waiter may return and end
                         // `done` as soon as the lock is free.
                         cv_.notify_all();
                       },
                       0, 3000, 10000);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kCompletionWait, [&] { return done; });
    return done && code == 0;
  }

 private:
  const std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  libevent_http::HttpClientManager engine_;  // last: its loop thread is joined first
};

// The engine with `window` requests in flight: each completion (on the loop
// thread) adds the next request until `total` have been added.
class EngineWindow {
 public:
  EngineWindow(std::string url, int window)
      : url_(std::move(url)), window_(window), engine_("bench", "bench") {
    engine_.SetAddressFamily(AF_INET);
  }
  int Run(int total) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      total_ = total;
      added_ = 0;
      done_ = 0;
      ok_ = 0;
    }
    for (int i = 0; i < std::min(window_, total); ++i) AddNext();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kCompletionWait, [&] { return done_ == total_; });
    return ok_;
  }

 private:
  void AddNext() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (added_ >= total_) return;
      ++added_;
    }
    engine_.AddRequest("bench", url_, {}, kBody,
                       [this](int code, const std::string&, const std::string&) {
                         {
                           std::lock_guard<std::mutex> lock(mu_);
                           ++done_;
                           if (code == 0) ++ok_;
                           if (done_ == total_) cv_.notify_all();
                         }
                         AddNext();
                       },
                       0, 3000, 10000);
  }

  const std::string url_;
  const int window_;
  std::mutex mu_;
  std::condition_variable cv_;
  int total_ = 0, added_ = 0, done_ = 0, ok_ = 0;
  // Last: destroyed first, its loop thread joined before the state above goes.
  libevent_http::HttpClientManager engine_;
};

// libcurl's multi interface with `window` transfers in flight, each on a
// new connection.
class CurlWindow {
 public:
  CurlWindow(const std::string& url, int window, const TrustStore& trust)
      : multi_(curl_multi_init()) {
    for (int i = 0; i < window; ++i) handles_.push_back(std::make_unique<CurlClient>(url, false, trust));
  }
  ~CurlWindow() {
    handles_.clear();
    curl_multi_cleanup(multi_);
  }
  int Run(int total) {
    int added = 0, ok = 0, done = 0;
    for (auto& h : handles_) {
      if (added == total) break;
      curl_multi_add_handle(multi_, h->handle());
      ++added;
    }
    int running = 0;
    while (done < total) {
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (msg->data.result == CURLE_OK && code == 200) ++ok;
        ++done;
        curl_multi_remove_handle(multi_, easy);
        if (added < total) {
          curl_multi_add_handle(multi_, easy);
          ++added;
        }
      }
      if (done < total) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return ok;
  }

 private:
  CURLM* multi_;
  std::vector<std::unique_ptr<CurlClient>> handles_;
};

// ---------------------------------------------------------------- cases

struct Case {
  std::string name;
  std::function<Runner()> project;
  std::function<Runner()> reference;
  // Kept alive for the case's measurement.
};

// Context switches of this process's thread named `name` (first match).
long long ThreadSwitches(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long long total = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream status(dir + "/status");
    std::string line;
    total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
    break;
  }
  closedir(d);
  return total;
}

// Wake-ups per second of an idle engine's loop thread (after one request).
double IdleEngineWakeups(const std::string& url, int seconds) {
  EngineClient engine(url);
  engine.One();
  const long long before = ThreadSwitches("HttpClientManag");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = ThreadSwitches("HttpClientManag");
  return before < 0 || after < 0 ? -1 : static_cast<double>(after - before) / seconds;
}

void PrintTableRow(const std::string& name, const std::vector<double>& ours,
                   const std::vector<double>& theirs, const std::vector<double>& ratios,
                   const std::vector<double>& peer_ours, const std::vector<double>& peer_theirs) {
  auto med = [](const std::vector<double>& v) { return Percentile(v, 0.5); };
  auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("TABLE|http|%s|%.0f req/s|libcurl %.0f req/s|%.2f (%.2f-%.2f, %zu rounds)|"
              "gateway %.0f%% / %.0f%%\n",
              name.c_str(), med(ours), med(theirs), med(ratios), lo(ratios), hi(ratios),
              ratios.size(), 100 * med(peer_ours), 100 * med(peer_theirs));
}

}  // namespace

int main(int argc, char** argv) {
  int n = 300;
  int rounds = 3;
  std::string only;  // run only the cases whose name holds this text
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--requests")) n = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // Certificates made before the fork: the child serves them, this process
  // trusts their CA.
  qv::test_support::TestCertificates::Instance();
  PeerProcess peers([] {
    static ApiGateway http;
    GatewayOptions tls_options;
    tls_options.tls = true;
    static ApiGateway https(tls_options);
    if (!http.Start() || !https.Start()) return std::vector<uint16_t>{};
    return std::vector<uint16_t>{http.port(), https.port()};
  });
  if (!peers.ok()) {
    std::fprintf(stderr, "cannot start the gateway\n");
    return 1;
  }
  TrustStore trust;
  if (!trust.Make()) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string http_url = "http://127.0.0.1:" + std::to_string(peers.port(0)) + kPath;
  const std::string https_url = "https://127.0.0.1:" + std::to_string(peers.port(1)) + kPath;
  const std::string http_base = "http://127.0.0.1:" + std::to_string(peers.port(0));
  const std::string https_base = "https://127.0.0.1:" + std::to_string(peers.port(1));

  {
    const int contexts = 5;
    const auto start = Clock::now();
    for (int i = 0; i < contexts; ++i) qv_transport_sdk::tls::CreateClientContext();
    std::printf("trust store: %d certificates; one TLS context loading it: %.2f ms\n",
                trust.certificates, Ms(Clock::now() - start) / contexts);
  }
  std::printf("loopback, %d requests per client per round, %d rounds, interleaved\n", n, rounds);

  auto blocking = [](const std::string& base, bool keep_alive) {
    return [base, keep_alive] {
      std::shared_ptr<qv_transport_sdk::HttpClient> client =
          qv_transport_sdk::CreateHttpClient("bench", base);
      client->SetKeepAlive(keep_alive);
      client->SetRequestTimeout(10000);
      return Runner{"blocking client",
                    [client] {
                      return client->PostString(kPath, kBody, "application/json")->GetCode() ==
                             200;
                    },
                    nullptr};
    };
  };
  auto curl = [&trust](const std::string& url, bool reuse) {
    return [url, reuse, &trust] {
      auto client = std::make_shared<CurlClient>(url, reuse, trust);
      return Runner{"libcurl", [client] { return client->One(); }, nullptr};
    };
  };
  auto engine = [](const std::string& url) {
    return [url] {
      auto client = std::make_shared<EngineClient>(url);
      return Runner{"engine", [client] { return client->One(); }, nullptr};
    };
  };
  auto engine_window = [](const std::string& url, int window) {
    return [url, window] {
      auto client = std::make_shared<EngineWindow>(url, window);
      return Runner{"engine", nullptr, [client](int total) { return client->Run(total); }};
    };
  };
  auto curl_window = [&trust](const std::string& url, int window) {
    return [url, window, &trust] {
      auto client = std::make_shared<CurlWindow>(url, window, trust);
      return Runner{"libcurl", nullptr, [client](int total) { return client->Run(total); }};
    };
  };
  const std::vector<Case> cases = {
      {"blocking client, HTTP, new connection", blocking(http_base, false), curl(http_url, false)},
      {"blocking client, HTTP, keep-alive asked", blocking(http_base, true), curl(http_url, true)},
      {"blocking client, HTTPS, new connection", blocking(https_base, false),
       curl(https_url, false)},
      {"blocking client, HTTPS, keep-alive asked", blocking(https_base, true),
       curl(https_url, true)},
      {"engine, HTTP, new connection", engine(http_url), curl(http_url, false)},
      {"engine, HTTPS, new connection", engine(https_url), curl(https_url, false)},
      {"engine, HTTP, new connection, 8 in flight", engine_window(http_url, 8),
       curl_window(http_url, 8)},
      {"engine, HTTPS, new connection, 8 in flight", engine_window(https_url, 8),
       curl_window(https_url, 8)},
  };

  std::printf("%-42s %5s | %-10s %9s %8s %8s %7s %8s | %-8s %9s %8s %8s %7s %8s | %6s\n", "case",
              "round", "project", "req/s", "p50 ms", "p99 ms", "gw cpu", "cpu us", "reference",
              "req/s", "p50 ms", "p99 ms", "gw cpu", "cpu us", "ratio");
  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    std::vector<double> ours, theirs, ratios, peer_ours, peer_theirs;
    for (int round = 0; round < rounds; ++round) {
      Runner project = c.project();
      Runner reference = c.reference();
      Figures a, b;
      if (round % 2 == 0) {
        a = Measure(peers, n, project);
        b = Measure(peers, n, reference);
      } else {
        b = Measure(peers, n, reference);
        a = Measure(peers, n, project);
      }
      const double ratio = b.rate > 0 ? a.rate / b.rate : 0;
      std::printf("%-42s %5d | %-10s %9.0f %8.3f %8.3f %6.1f%% %8.0f | %-8s %9.0f %8.3f %8.3f "
                  "%6.1f%% %8.0f | %6.2f%s\n",
                  c.name.c_str(), round + 1, "", a.rate, a.p50_ms, a.p99_ms, 100 * a.peer_cpu,
                  a.client_cpu_us, "libcurl", b.rate, b.p50_ms, b.p99_ms, 100 * b.peer_cpu,
                  b.client_cpu_us, ratio, a.ok == n && b.ok == n ? "" : "  (failures)");
      std::fflush(stdout);
      ours.push_back(a.rate);
      theirs.push_back(b.rate);
      ratios.push_back(ratio);
      peer_ours.push_back(a.peer_cpu);
      peer_theirs.push_back(b.peer_cpu);
    }
    PrintTableRow(c.name, ours, theirs, ratios, peer_ours, peer_theirs);
  }
  if (only.empty() || std::string("engine, idle").find(only) != std::string::npos) {
    const double wakeups = IdleEngineWakeups(http_url, 3);
    std::printf("engine, idle: %.1f loop-thread wake-ups/s\n", wakeups);
    std::printf("TABLE|http|engine, idle loop thread|%.1f wake-ups/s||||\n", wakeups);
  }
  curl_global_cleanup();
  return 0;
}
