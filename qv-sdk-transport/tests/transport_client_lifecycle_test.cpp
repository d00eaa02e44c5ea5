#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "MsgLite.pb.h"
#include "frame_codec.h"
#include "qv_transport_sdk.h"
#include "service_core.h"
#include "service_core_fixture.h"
#include "transport_client_impl.h"
#include "transport_codes.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_transport_sdk {
namespace {

// Counts the names in a directory that do not start with a dot, or returns -1 when it cannot be
// opened. With linkPrefix, an entry counts only if it is a symbolic link whose target starts with
// that text.
int CountEntries(const char* dir, const char* linkPrefix = nullptr) {
  int count = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (linkPrefix) {
      // readlink writes no terminator, so the zeroed buffer and the size minus one guarantee it. A
      // target cut at 255 bytes still has its start, which is what the prefix check needs.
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
// The kernel lists one directory per thread here, so the count includes the calling thread.
int ThreadCount() { return CountEntries("/proc/self/task"); }
// The descriptor opendir holds while counting is listed too, but its link leads to a directory, so
// the prefix leaves it out.
int SocketCount() { return CountEntries("/proc/self/fd", "socket:"); }

// The thread count once it has held still for a while (threads that were
// just joined leave the list a moment later).
int SettledThreadCount() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int count = ThreadCount();
  // Needs 20 equal samples in a row, about 1 ms apart; one differing sample starts the run again
  // at 0. After 10 seconds the latest count is returned even if it never held still.
  for (int same = 0; same < 20 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int now = ThreadCount();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// Returns at the first sample equal to expected and does not ask that the count stay there; false
// means that 10 seconds passed without a match.
bool ThreadCountSettlesAt(int expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() != expected) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string MakeTempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/qv-transport-log-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(nullptr, dir);
  return dir ? dir : "";
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes 10 characters and a terminator. Local time is used because the result has to
  // match the date in the log file's name.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// A file that cannot be opened gives the same empty string as an empty file; callers that care
// must tell them apart themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransportExports, VersionAndNullRelease) {
  EXPECT_STREQ("10.11.1", GetVersion());
  // Both sides are char pointers, so this compares addresses: two calls must return the same
  // string object, not just equal text.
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
      // A Windows caller's trailing backslash is the separator.
      {"D:\\logs\\", "D:\\logs/qv-mod-transport-sdk.log"},
      {"/var/log/app\\", "/var/log/app/qv-mod-transport-sdk.log"},
      {"/var/log/a\\b", "/var/log/a\\b/qv-mod-transport-sdk.log"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, TransportLogFilePath("mod", c.dir)) << c.dir;
}

// The vtable slot of a virtual member function (Itanium C++ ABI: the member
// pointer holds 1 + the slot's byte offset).
template <typename Member>
long Slot(Member member) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } raw;
  static_assert(sizeof raw == sizeof member, "Itanium member pointer");
  std::memcpy(&raw, &member, sizeof raw);
  // With 8-byte pointers, a stored value of 17 means byte offset 16 and so slot 2.
  return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

// Built callers reach a virtual function by its slot number, so inserting or reordering
// declarations would make them call the wrong one. The casts choose one overload each, since the
// address of an overloaded name is ambiguous.
TEST(TransportExports, OperationsKeepTheirSlots) {
  using C = qvTransportClient;
  // Slots 0 and 1 hold the virtual destructor.
  const long slots[] = {
      Slot(&C::setSdkConfig),
      Slot(&C::setNetworkType),
      Slot(&C::setUserDeviceInfo),
      Slot(&C::getNextSerialNumber),
      Slot(static_cast<int (C::*)(uint32_t*, const std::string&, const char*, LoginCallback, void*)>(
          &C::login)),
      Slot(static_cast<int (C::*)(uint32_t*, const char*, LoginCallback, void*)>(&C::login)),
      Slot(static_cast<int (C::*)(uint32_t*, const std::string&, LoginCallback, void*)>(&C::logout)),
      Slot(static_cast<int (C::*)(uint32_t*, LoginCallback, void*)>(&C::logout)),
      Slot(&C::reconnect),
      Slot(static_cast<int (C::*)(uint32_t*, const std::string&, uint32_t, uint32_t, const char*,
                                  uint32_t, const char*, bool, int64_t, void*, bool, const char*,
                                  const char*)>(&C::serializeSendMsg)),
      Slot(static_cast<int (C::*)(uint32_t*, uint32_t, uint32_t, const char*, uint32_t, const char*,
                                  bool, int64_t, void*, bool, const char*, const char*)>(
          &C::serializeSendMsg)),
      Slot(static_cast<int (C::*)(uint32_t*, uint32_t, uint32_t, const char*, uint32_t, const char*,
                                  bool, int64_t, void*, bool)>(&C::serializeSendMsg)),
      Slot(&C::registerRouteMessageModule),
      Slot(&C::registerObserverEvent),
      Slot(&C::registerFuncExeStepCallback),
      Slot(&C::unRegisterObserverEvent),
      Slot(&C::setLocalSdkConfig),
  };
  ASSERT_EQ(17u, sizeof slots / sizeof slots[0]);
  // Adding 2 skips the destructor's two slots: setSdkConfig is expected in slot 2 and
  // setLocalSdkConfig in slot 18.
  for (long i = 0; i < 17; ++i) EXPECT_EQ(i + 2, slots[i]) << "operation " << i;
}

// Callers read the fields at offsets fixed when they were compiled, so a moved field breaks them
// without a build error. The numbers assume 8-byte pointers: desc at 56 plus 8 bytes gives the
// total of 64.
TEST(TransportExports, TransportResponseLayout) {
  const struct {
    size_t offset;
    size_t expected;
    const char* field;
  } fields[] = {
      {offsetof(TransportResponse, extValue), 0, "extValue"},
      {offsetof(TransportResponse, serialNumber), 8, "serialNumber"},
      {offsetof(TransportResponse, code), 12, "code"},
      {offsetof(TransportResponse, msgType), 16, "msgType"},
      {offsetof(TransportResponse, subType), 20, "subType"},
      {offsetof(TransportResponse, data), 24, "data"},
      {offsetof(TransportResponse, length), 32, "length"},
      {offsetof(TransportResponse, userdata), 40, "userdata"},
      {offsetof(TransportResponse, traceId), 48, "traceId"},
      {offsetof(TransportResponse, desc), 56, "desc"},
  };
  for (const auto& f : fields) EXPECT_EQ(f.expected, f.offset) << f.field;
  EXPECT_EQ(64u, sizeof(TransportResponse));
}

// The route dispatch reads its table without the client mutex, so a caller
// holding that mutex (blocked in a send, say) cannot stall the receive thread.
std::mutex gRouteMu;
std::condition_variable gRouteCv;
// Guarded by gRouteMu and not reset anywhere, while the test waits for exactly 1; another user of
// CountRoute would have to reset it first.
int gRouted = 0;

int CountRoute(TransportResponse*) {
  std::lock_guard<std::mutex> lock(gRouteMu);
  ++gRouted;
  gRouteCv.notify_all();
  return 0;
}

TEST(TransportClientLifecycle, RoutingDoesNotWaitForTheClientMutex) {
  auto* client = static_cast<qvTransportClientImpl*>(CreateClient("routing"));
  ASSERT_EQ(0, client->registerRouteMessageModule(21, &CountRoute));
  comm::MsgLite push;
  push.mutable_header()->set_msgtype(21);
  push.mutable_body()->set_subtype(1);
  FrameBuffer frame;
  ASSERT_EQ(0, EncodeFrame(frame, &push));
  bool routed;
  {
    // The mutex is recursive, so holding it blocks only other threads. The test thread could still
    // enter it again.
    std::lock_guard<std::recursive_mutex> held(client->GetMutex());
    client->GetServiceCore()->onMessageRecvV2(
        std::vector<uint8_t>(frame.data(), frame.data() + frame.length()));
    std::unique_lock<std::mutex> lock(gRouteMu);
    // Waiting gives up gRouteMu but keeps the client mutex. A dispatch that needed the client
    // mutex would stall here until the 10 seconds ran out and leave routed false.
    routed = gRouteCv.wait_for(lock, std::chrono::seconds(10), [] { return gRouted == 1; });
  }
  EXPECT_TRUE(routed);
  // Comes after the inner block so that the client's mutex is no longer held when the client is
  // released.
  ReleaseClient(client);
}

TEST(TransportClientLifecycle, CreateAndReleaseLeaveNothingBehind) {
  // One round first: sanitizer runtimes start helper threads of their own.
  ReleaseClient(CreateClient("lifecycle"));
  // Waits for a steady count, because threads of the round above may still be listed and would
  // make the baseline too high.
  const int threadsBefore = SettledThreadCount();
  const int socketsBefore = SocketCount();
  qvTransportClient* client = CreateClient("lifecycle");
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(threadsBefore + 3, ThreadCount()) << "timer, send and receive threads";
  EXPECT_EQ(socketsBefore, SocketCount()) << "no traffic before the first login";
  EXPECT_EQ(0, ReleaseClient(client));
  // A joined thread can still be listed for a moment: the kernel wakes the
  // joiner before it has removed the thread's entry.
  EXPECT_TRUE(ThreadCountSettlesAt(threadsBefore)) << ThreadCount() << " threads";
  EXPECT_EQ(socketsBefore, SocketCount());
}

TEST(TransportClientLifecycle, PartsStartAndStopInOrder) {
  const char kModule[] = "ordering";
  SetLogLevel(kModule, "verbose");
  auto sink = std::make_shared<testing_support::CaptureSink>();
  // Attached before the client is created and removed after its release, so that the first and
  // last lines are both captured.
  qv_framework::AddLoggerSink(std::string(kModule) + "|trans", sink);
  ReleaseClient(CreateClient(kModule));
  qv_framework::RemoveLoggerSink(std::string(kModule) + "|trans", sink);

  // Creation: service core before network manager; release: service core
  // stopped (threads joined) before the network manager.
  const char* const order[] = {
      "SDK Version: 10.11.1#",         "ServerCore::Init Start",
      "ServiceCore::Init Success",     "NetworkManager::Init Start",
      "NetworkManager::Init Success",  "]initialize qvTransportClientImpl",
      "] release ~qvTransportClientImpl", "ServiceCore::UnInit Start",
      "ServiceCore::UnInit Success",   "NetworkManager::UnInit Start",
      "NetworkManager::UnInit Success", "] ~qvTransportClientImpl finished",
  };
  const std::vector<std::string> lines = sink->Lines();
  size_t at = 0;
  for (const char* text : order) {
    size_t found = at;
    while (found < lines.size() && lines[found].find(text) == std::string::npos) ++found;
    ASSERT_LT(found, lines.size()) << "missing or out of order: " << text;
    at = found + 1;
  }
  // Only presence is checked here, so the two threads may stop in either order.
  for (const char* thread : {"SendMsg Thread Stop", "RecvMsg Thread Stop."}) {
    EXPECT_TRUE(sink->Contains(thread)) << thread;
  }
}

TEST(TransportClientLifecycle, TwoClientsOfOneModule) {
  auto* a = static_cast<qvTransportClientImpl*>(CreateClient("twins"));
  auto* b = static_cast<qvTransportClientImpl*>(CreateClient("twins"));
  EXPECT_NE(a->GetTag(), b->GetTag());
  EXPECT_EQ(a->GetLoggerName(), b->GetLoggerName());
  EXPECT_EQ("twins|trans", a->GetLoggerName());
  // Two characters per pointer byte, 16 on a 64-bit build.
  EXPECT_EQ(2 * sizeof(void*), a->GetTag().size());
  EXPECT_NE(a->getNextSerialNumber(), 0u);
  ReleaseClient(a);
  ReleaseClient(b);
}

TEST(TransportClientLifecycle, OperationsWithoutConnection) {
  qvTransportClient* client = CreateClient("ops");
  uint32_t serial = 0;
  // The zero length and the null serial pointer are reported as bad parameters although there is
  // no connection either, so parameters are checked first.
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
  // 1023 is the highest message type accepted. The null callback is not what fails here, since the
  // next call passes one too and returns 0.
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->registerRouteMessageModule(1024, nullptr));
  EXPECT_EQ(0, client->registerRouteMessageModule(1023, nullptr));
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->setSdkConfig(""));
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, client->setLocalSdkConfig(nullptr));
  // Valid JSON that is not an object is a JSON error, whereas empty text counts as a bad
  // parameter.
  EXPECT_EQ(TRANSPORT_ERR_JSON, client->setSdkConfig("[1, 2]"));
  EXPECT_EQ(0, client->setSdkConfig("{}"));
  // Success returns the number passed in, not 0.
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
  // Must come before the file is read, so that everything written is on disk.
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
  // Keeps the loop above from passing on a file with too few lines to mean anything.
  EXPECT_GE(count, 4);
  // rmdir removes only empty directories, so the file has to go first.
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST(TransportClientLifecycle, TrailingBackslashOfTheLogDirectoryIsTheSeparator) {
  const std::string dir = MakeTempDir();
  SetLogLevel("backslash", "info");
  SetLogPath("backslash", (dir + "\\").c_str());
  SetLogPath("backslash", "");  // closes the file
  const std::string file = dir + "/qv-backslash-transport-sdk_" + Today() + ".log";
  EXPECT_NE(std::string::npos, ReadFile(file).find("SetLogPath(backslash, " + dir + "\\) version: 10.11.1#"))
      << file;
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST(TransportClientLifecycle, NothingIsLoggedWithoutALevel) {
  const std::string dir = MakeTempDir();
  SetLogPath("quiet", dir.c_str());
  // Shows that the file sink is attached, so the empty log below results from the unset level and
  // not from a missing sink.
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
