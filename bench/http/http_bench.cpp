// Figures for the two HTTP clients over loopback, against the test gateway:
//   qv-bench-http [requests]
// Prints the cost of a TLS context, of a TLS handshake, the time from issuing
// a request to the server seeing it, and requests per second over HTTP and
// HTTPS for the blocking client and the asynchronous engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/tls.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/test_certs.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::test_support::ApiGateway;
using qv::test_support::GatewayOptions;

const char* kPath = "/v2/lumora/appid/bench/ap/access/get?sig=S";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void TlsContextCost(int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) qv_transport_sdk::tls::CreateClientContext();
  std::printf("%-44s %10.3f ms\n", "TLS context creation (mean)", Ms(Clock::now() - start) / n);
}

void HandshakeCost(uint16_t port, int n) {
  auto ctx = qv_transport_sdk::tls::CreateClientContext();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;
    }
    SSL* ssl = SSL_new(ctx.get());
    qv_transport_sdk::tls::PrepareClientSsl(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    const auto start = Clock::now();
    if (SSL_connect(ssl) == 1) times.push_back(Ms(Clock::now() - start));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  std::printf("%-44s %10.3f ms\n", "TLS handshake, loopback (median)", Median(times));
}

// Time from issuing to the gateway recording each request, and throughput.
void BlockingClient(const char* label, ApiGateway& gw, const std::string& host, int n) {
  gw.ClearRequests();
  auto client = qv_transport_sdk::CreateHttpClient("bench", gw.BaseUrl(host));
  std::vector<double> to_server;
  const auto start = Clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    const auto issued = Clock::now();
    if (client->PostString(kPath, "{}", "application/json")->GetCode() == 200) ++ok;
    auto reqs = gw.Requests();
    if (!reqs.empty()) to_server.push_back(Ms(reqs.back().arrived - issued));
  }
  const double total = Ms(Clock::now() - start);
  std::printf("%-30s %6d ok  %10.1f req/s  issue->server %8.3f ms (median)\n", label, ok,
              ok * 1000.0 / total, Median(to_server));
}

void Engine(const char* label, ApiGateway& gw, const std::string& host, int n) {
  gw.ClearRequests();
  libevent_http::HttpClientManager engine("bench", "bench");
  engine.SetAddressFamily(AF_INET);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  std::vector<Clock::time_point> issued(n);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    issued[i] = Clock::now();
    engine.AddRequest("bench", gw.BaseUrl(host) + kPath, {}, "{}",
                      [&](int code, const std::string&, const std::string&) {
                        std::lock_guard<std::mutex> lock(mu);
                        ++done;
                        if (code == 0) ++ok;
                        cv.notify_all();
                      },
                      0, 3000, 30000);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return done == n; });
  }
  const double total = Ms(Clock::now() - start);
  auto reqs = gw.Requests();
  std::vector<double> to_server;
  for (size_t i = 0; i < reqs.size() && i < issued.size(); ++i) {
    to_server.push_back(Ms(reqs[i].arrived - issued[i]));
  }
  // A single request on an idle engine shows the pump's latency alone.
  std::vector<double> single;
  for (int i = 0; i < 20; ++i) {
    gw.ClearRequests();
    std::unique_lock<std::mutex> lock(mu);
    const int target = done + 1;
    const auto t0 = Clock::now();
    lock.unlock();
    engine.AddRequest("bench", gw.BaseUrl(host) + kPath, {}, "{}",
                      [&](int, const std::string&, const std::string&) {
                        std::lock_guard<std::mutex> l(mu);
                        ++done;
                        cv.notify_all();
                      },
                      0, 3000, 30000);
    lock.lock();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done >= target; });
    auto r = gw.Requests();
    if (!r.empty()) single.push_back(Ms(r[0].arrived - t0));
  }
  std::printf("%-30s %6d ok  %10.1f req/s  add->server %8.3f ms (median, queued), %.3f ms (idle)\n",
              label, ok, ok * 1000.0 / total, Median(to_server), Median(single));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  qv::test_support::TrustTestCa();
  ApiGateway http;
  GatewayOptions tls_options;
  tls_options.tls = true;
  ApiGateway https(tls_options);
  if (!http.Start() || !https.Start()) {
    std::fprintf(stderr, "cannot start the gateway\n");
    return 1;
  }
  std::printf("loopback, %d requests per row\n", n);
  TlsContextCost(50);
  HandshakeCost(https.port(), 50);
  BlockingClient("blocking client, HTTP", http, "127.0.0.1", n);
  BlockingClient("blocking client, HTTPS", https, "localhost", n);
  Engine("engine, HTTP", http, "127.0.0.1", n);
  Engine("engine, HTTPS", https, "localhost", n);
  return 0;
}
