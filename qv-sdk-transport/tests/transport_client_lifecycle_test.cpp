#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "qv_transport_sdk.h"
#include "service_core.h"
#include "transport_client_impl.h"
#include "transport_codes.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_transport_sdk {
namespace {

int CountEntries(const char* dir, const char* linkPrefix = nullptr) {
  int count = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (linkPrefix) {
      char target[256] = {0};
      const std::string path = std::string(dir) + "/" + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
      if (std::string(target).rfind(linkPrefix, 0) != 0) continue;
    }
    ++count;
  }
  closedir(d);
  return count;
}
int ThreadCount() { return CountEntries("/proc/self/task"); }
int SocketCount() { return CountEntries("/proc/self/fd", "socket:"); }

std::string MakeTempDir() {
  char pattern[] = "/tmp/qv-transport-log-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(nullptr, dir);
  return dir ? dir : "";
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransportExports, VersionAndNullRelease) {
  EXPECT_STREQ("10.11.1", GetVersion());
  EXPECT_EQ(GetVersion(), GetVersion());
  EXPECT_EQ(0, ReleaseClient(nullptr));
}

TEST(TransportExports, LogFilePathRule) {
  const struct {
    const char* dir;
    const char* path;
  } cases[] = {
      {"/var/log/app", "/var/log/app/qv-mod-transport-sdk.log"},
      {"/var/log/app/", "/var/log/app/qv-mod-transport-sdk.log"},
      {"D:\\logs\\", "D:\\logs\\qv-mod-transport-sdk.log"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, TransportLogFilePath("mod", c.dir)) << c.dir;
}

TEST(TransportClientLifecycle, CreateAndReleaseLeaveNothingBehind) {
  // One round first: sanitizer runtimes start helper threads of their own.
  ReleaseClient(CreateClient("lifecycle"));
  const int threadsBefore = ThreadCount();
  const int socketsBefore = SocketCount();
  qvTransportClient* client = CreateClient("lifecycle");
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(threadsBefore + 3, ThreadCount()) << "timer, send and receive threads";
  EXPECT_EQ(socketsBefore, SocketCount()) << "no traffic before the first login";
  EXPECT_EQ(0, ReleaseClient(client));
  EXPECT_EQ(threadsBefore, ThreadCount());
  EXPECT_EQ(socketsBefore, SocketCount());
}

TEST(TransportClientLifecycle, TwoClientsOfOneModule) {
  auto* a = static_cast<qvTransportClientImpl*>(CreateClient("twins"));
  auto* b = static_cast<qvTransportClientImpl*>(CreateClient("twins"));
  EXPECT_NE(a->GetTag(), b->GetTag());
  EXPECT_EQ(a->GetLoggerName(), b->GetLoggerName());
  EXPECT_EQ("twins|trans", a->GetLoggerName());
  EXPECT_EQ(2 * sizeof(void*), a->GetTag().size());
  EXPECT_NE(a->getNextSerialNumber(), 0u);
  ReleaseClient(a);
  ReleaseClient(b);
}

TEST(TransportClientLifecycle, OperationsWithoutConnection) {
  qvTransportClient* client = CreateClient("ops");
  uint32_t serial = 0;
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS,
            client->serializeSendMsg(&serial, 20, 1, "x", 0, nullptr, true, 0, nullptr, false));
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS,
            client->serializeSendMsg(nullptr, 20, 1, "x", 1, nullptr, true, 0, nullptr, false));
  EXPECT_EQ(TRANSPORT_ERR_NOT_CONNECTED,
            client->serializeSendMsg(&serial, 20, 1, "x", 1, nullptr, true, 0, nullptr, false));
  EXPECT_EQ(0u, serial) << "a refused request consumes no serial number";
  for (uint32_t reserved : {kMsgTypeHeartBeat, kMsgTypeTask}) {
    EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS,
              client->serializeSendMsg(&serial, reserved, 1, "x", 1, nullptr, true, 0, nullptr, false));
  }
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->registerRouteMessageModule(1024, nullptr));
  EXPECT_EQ(0, client->registerRouteMessageModule(1023, nullptr));
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->setSdkConfig(""));
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->setLocalSdkConfig(nullptr));
  EXPECT_EQ(TRANSPORT_ERR_JSON, client->setSdkConfig("[1, 2]"));
  EXPECT_EQ(0, client->setSdkConfig("{}"));
  EXPECT_EQ(7, client->registerObserverEvent(7, nullptr));
  EXPECT_EQ(0, client->unRegisterObserverEvent(99, 1));
  client->reconnect();
  ReleaseClient(client);
}

// Line pattern: [yy-mm-dd hh:mm:ss.mmm][logger][thread id][level] : message [file:line]
const char kLinePattern[] =
    R"(^\[\d{2}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[logfile\|trans\]\[\d+\]\[info\] : .+ \[[a-z_]+\.cpp:\d+\]$)";

TEST(TransportClientLifecycle, LogFileNameAndLinePattern) {
  const std::string dir = MakeTempDir();
  SetLogLevel("logfile", "info");  // before the client exists
  SetLogPath("logfile", dir.c_str());
  qvTransportClient* client = CreateClient("logfile");
  ReleaseClient(client);
  SetLogPath("logfile", "");  // closes the file

  const std::string file = dir + "/qv-logfile-transport-sdk_" + Today() + ".log";
  const std::string text = ReadFile(file);
  ASSERT_FALSE(text.empty()) << file;
  EXPECT_NE(std::string::npos, text.find("SDK Version: 10.11.1#"));
  EXPECT_NE(std::string::npos, text.find("]initialize qvTransportClientImpl"));
  EXPECT_NE(std::string::npos, text.find("] ~qvTransportClientImpl finished"));
  EXPECT_NE(std::string::npos, text.find("SetLogPath(logfile, " + dir + ") version: 10.11.1#"));
  std::istringstream lines(text);
  std::string line;
  const std::regex pattern(kLinePattern);
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
    ++count;
  }
  EXPECT_GE(count, 4);
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST(TransportClientLifecycle, NothingIsLoggedWithoutALevel) {
  const std::string dir = MakeTempDir();
  SetLogPath("quiet", dir.c_str());
  EXPECT_EQ(1u, qv_framework::CountLoggerSinks("quiet|trans", qv_framework::LogSinkKind::kFile));
  ReleaseClient(CreateClient("quiet"));
  SetLogPath("quiet", nullptr);
  EXPECT_EQ(0u, qv_framework::CountLoggerSinks("quiet|trans", qv_framework::LogSinkKind::kFile));
  const std::string file = dir + "/qv-quiet-transport-sdk_" + Today() + ".log";
  EXPECT_EQ("", ReadFile(file));
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace qv_transport_sdk
