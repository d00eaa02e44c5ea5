// Runs the loopback API gateway by hand:
//   qv-api-gateway [--tls] [--port N] [--ipv6] [--tcp-ip IP] [--tcp-port N] [--srcip IP]
//                  [--report] [--ca-file PATH]
// It serves server-node discovery and statistics upload until interrupted.
// With --report it prints, when it stops, how many uploads it received and
// the first readable one. --ca-file names where the test CA goes.
// With --tls it writes the test CA to a file and prints its path, e.g. for
//   curl --cacert <ca.pem> -X POST https://localhost:<port>/v2/lumora/appid/1/ap/access/get?sig=x
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "qv/test_support/api_gateway.h"
#include "qv/test_support/test_certs.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: qv-api-gateway [--tls] [--port N] [--ipv6] [--tcp-ip IP] [--tcp-port N]"
               " [--srcip IP] [--report] [--ca-file PATH]\n");
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qv::test_support;
  GatewayOptions options;
  std::string tcp_ip = "127.0.0.1";
  int tcp_port = 8000;
  std::string srcip = "127.0.0.1";
  bool report = false;
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--tls") options.tls = true;
    else if (arg == "--ipv6") options.ipv6 = true;
    else if (arg == "--port") options.port = static_cast<uint16_t>(std::atoi(value()));
    else if (arg == "--tcp-ip") tcp_ip = value();
    else if (arg == "--tcp-port") tcp_port = std::atoi(value());
    else if (arg == "--srcip") srcip = value();
    else if (arg == "--report") report = true;
    else if (arg == "--ca-file") ca_file = value();
    else {
      Usage();
      return 2;
    }
  }
  ApiGateway gateway(options);
  gateway.SetConnectors({{tcp_ip, tcp_port}});
  gateway.SetSourceIp(srcip);
  if (!gateway.Start()) {
    std::fprintf(stderr, "qv-api-gateway: cannot listen\n");
    return 1;
  }
  std::string ca_path;
  if (options.tls) {
    ca_path = ca_file.empty() ? "qv-api-gateway-ca." + std::to_string(getpid()) + ".pem" : ca_file;
    std::ofstream(ca_path) << TestCertificates::Instance().CaPem();
    std::printf("test CA: %s (valid for localhost, 127.0.0.1, ::1, %s)\n", ca_path.c_str(),
                kMadeUpHost);
  }
  std::printf("API gateway at %s\n", gateway.BaseUrl().c_str());
  std::printf("  discovery: POST %s<appid>%s?sig=<sig>\n", kDiscoveryPrefix, kDiscoverySuffix);
  std::printf("  upload:    POST %s<appid>%s?sig=<sig>\n", kUploadPrefix, kUploadSuffix);
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  size_t seen = 0;
  while (!g_stop) {
    usleep(100 * 1000);
    auto requests = gateway.Requests();
    for (; seen < requests.size(); ++seen) {
      std::printf("%s (%zu bytes)\n", requests[seen].line.c_str(), requests[seen].body.size());
      std::fflush(stdout);
    }
  }
  gateway.Stop();
  if (!ca_path.empty()) std::remove(ca_path.c_str());
  if (report) {
    const auto uploads = gateway.UploadRecords();
    size_t readable = 0;
    const UploadRecord* first = nullptr;
    for (const auto& u : uploads) {
      if (!u.readable) continue;
      if (readable++ == 0) first = &u;
    }
    std::printf("received %zu upload(s), %zu readable\n", uploads.size(), readable);
    if (first) {
      std::printf("first: appkey %s, X-TraceId %s, document:\n%s\n", first->app_id.c_str(),
                  first->trace_id ? first->trace_id->c_str() : "(none)", first->body.c_str());
    }
  }
  return 0;
}
