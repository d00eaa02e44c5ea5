// A host of the statistics library: logs one main type in over the library's
// transport client, starts the HTTPS path, sends a handful of records by each
// path, gives them time to leave, and stops both paths.
//
//   qv-sky-watch-example <gateway-url> [records per path] [main type]
//
// The gateway URL serves both the server-node discovery of the transport
// client and the upload operation of the HTTPS path (https:// needs a CA the
// process trusts, e.g. through SSL_CERT_FILE). QV_EX_LEVEL=info (or another
// level name) shows the library's log on the console.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qv_sky_watch.h"

namespace {

constexpr int kDefaultMainType = 7;
constexpr int kDefaultRecords = 5;
// Each path sends about one record per 50 ms pass; this leaves room for the
// login and a retry or two.
constexpr int kDrainBaseMs = 3000;
constexpr int kDrainPerRecordMs = 100;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <gateway-url> [records per path] [main type]\n", argv[0]);
    return 2;
  }
  const std::string gateway = argv[1];
  const int records = argc > 2 ? std::atoi(argv[2]) : kDefaultRecords;
  const int main_type = argc > 3 ? std::atoi(argv[3]) : kDefaultMainType;
  const char* level = std::getenv("QV_EX_LEVEL");
  qv_sky_watch::SetLogLevel(level ? level : "info");
  qv_sky_watch::SetLogConsole(level != nullptr);

  std::printf("qv-sky-watch %s, gateway %s\n", qv_sky_watch::GetSDKVersion(), gateway.c_str());
  qv_sky_watch::ILumoraSkyWatchInterface* stats = qv_sky_watch::GetLumoraSkyWatchShareInstance();
  if (stats == nullptr) {
    std::fprintf(stderr, "no instance\n");
    return 1;
  }
  stats->SetModuleHeaderParams(main_type, R"({"module":"quick-start","room":"demo"})");
  const int login = stats->Login(main_type, gateway.c_str(), "example-app", "example-user",
                                 "example-sig", "example-auth", 1, 5, "desktop", "device-1");
  std::printf("Login(%d) = %d\n", main_type, login);
  const int https = stats->StartStatsHttps(main_type, gateway.c_str(), "example-app", "example-user",
                                           "example-sig", "example-auth", 1, 5, "desktop", "device-1");
  std::printf("StartStatsHttps(%d) = %d\n", main_type, https);

  for (int i = 0; i < records; ++i) {
    for (bool via_http : {false, true}) {
      const std::string data = "{\"event\":\"quick-start\",\"n\":" + std::to_string(i) + ",\"path\":\"" +
                               (via_http ? "https" : "transport") + "\"}";
      const int r = stats->SendData(main_type, i, data.c_str(), via_http);
      std::printf("SendData(%d, %d, %s, %s) = %d\n", main_type, i, data.c_str(),
                  via_http ? "https" : "transport", r);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kDrainBaseMs + records * kDrainPerRecordMs));
  std::printf("StopStatsHttps(%d) = %d\n", main_type, stats->StopStatsHttps(main_type));
  std::printf("Logout(%d) = %d\n", main_type, stats->Logout(main_type));
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  return login == 0 ? 0 : 1;
}
