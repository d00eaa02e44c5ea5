// The message path against a hostile access server: floods of pushes, huge
// frames behind a slow route callback, and the client released in the
// middle of it. Each case runs the client in a child process (the servers
// stay in the test process, so the child's memory is the client's own) and
// fails when the child misses its deadline instead of hanging the suite.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qv/test_support/access_server.h"
#include "qv/test_support/api_gateway.h"
#include "qv_transport_sdk.h"
#include "service_core.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_MEMORY_SANITIZED 1
#endif
#endif

namespace {

// Shadow memory and AddressSanitizer's quarantine of freed blocks (which
// holds the freed frames) make the resident set of a sanitized build say
// nothing about the library's own: there the memory case checks delivery only.
#ifdef QV_MEMORY_SANITIZED
constexpr bool kCheckResidentSet = false;
#else
constexpr bool kCheckResidentSet = true;
#endif

using namespace std::chrono_literals;
using qv::test_support::AccessServer;
using qv::test_support::ApiGateway;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPushType = 20;
constexpr uint32_t kPushSubType = 7;
constexpr const char* kModule = "hostile-path";
// Secrets that occur in no other text: the library masks every occurrence.
constexpr const char* kLoginParams = R"({"userId":"u","appId":"app","sig":"sig-7f3a9","auth":"auth-9c2e1"})";

// What the child's callbacks saw.
struct ChildState {
  std::mutex mu;
  std::condition_variable cv;
  bool loggedIn = false;
  int loginCode = 0;
  size_t pushes = 0;
  Clock::time_point firstPush;
  Clock::time_point lastPush;
  std::chrono::milliseconds callbackCost{0};
};
ChildState g_child;

void OnLogin(uint32_t, int code, const char*, const char*, void*) {
  std::lock_guard<std::mutex> lock(g_child.mu);
  g_child.loggedIn = true;
  g_child.loginCode = code;
  g_child.cv.notify_all();
}

int OnPush(qv_transport_sdk::TransportResponse* response) {
  if (response->serialNumber != 0) return 0;
  std::chrono::milliseconds cost;
  {
    std::lock_guard<std::mutex> lock(g_child.mu);
    const auto now = Clock::now();
    if (g_child.pushes == 0) g_child.firstPush = now;
    g_child.lastPush = now;
    ++g_child.pushes;
    cost = g_child.callbackCost;
    g_child.cv.notify_all();
  }
  // The slow consumer the peer exploits: a module that takes its time.
  if (cost.count() > 0) std::this_thread::sleep_for(cost);
  return 0;
}

template <typename Pred>
bool ChildWait(Pred pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_child.mu);
  return g_child.cv.wait_for(lock, timeout, pred);
}

// A logged-in client of the gateway on `gatewayPort`, with pushes of
// kPushType routed to OnPush.
qv_transport_sdk::qvTransportClient* LoggedInClient(uint16_t gatewayPort) {
  auto* client = qv_transport_sdk::CreateClient(kModule);
  client->registerRouteMessageModule(kPushType, OnPush);
  const std::string config = "{\"apiGateWay\":\"http://127.0.0.1:" + std::to_string(gatewayPort) +
                             "\",\"requestHttpConnectTimeout\":2000,\"tcpConnectTimeout\":3000}";
  client->setSdkConfig(config.c_str());
  uint32_t serial = 0;
  if (client->login(&serial, kLoginParams, OnLogin, nullptr) != 0 ||
      !ChildWait([] { return g_child.loggedIn; }, 15s) || g_child.loginCode != 0) {
    std::fprintf(stderr, "child: login failed\n");
    qv_transport_sdk::ReleaseClient(client);
    return nullptr;
  }
  return client;
}

size_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

size_t DirectoryBytes(const std::string& dir) {
  size_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0) total += st.st_size;
    }
    closedir(d);
  }
  return total;
}

std::string FilesText(const std::string& dir) {
  std::string text;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
  }
  return text;
}

// A notification frame of kPushType with `size` data bytes.
std::string PushFrame(size_t size) {
  return AccessServer::MakeFrame(kPushType, 0, kPushSubType, std::string(size, 'p'));
}

// Forks the client side first (before this process has threads), then
// starts the servers here and hands the child the gateway's port. `peer`
// runs here once the child has logged in; `client` runs in the child with
// the port and returns its exit code. The result is the child's exit code,
// or -1 when it missed the deadline and was killed.
int RunClientInChild(const std::function<int(uint16_t)>& client,
                     const std::function<void(AccessServer&, uint64_t)>& peer,
                     std::chrono::seconds deadline) {
  int toChild[2];
  if (pipe(toChild) != 0) return -2;
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    close(toChild[1]);
    uint16_t port = 0;
    const bool got = read(toChild[0], &port, sizeof(port)) == sizeof(port);
    close(toChild[0]);
    _exit(got ? client(port) : 90);
  }
  close(toChild[0]);
  AccessServer server;
  ApiGateway gateway;
  int code = -2;
  if (server.Start() && gateway.Start()) {
    gateway.SetConnectors({{"127.0.0.1", server.port()}});
    const uint16_t port = gateway.port();
    if (write(toChild[1], &port, sizeof(port)) == sizeof(port)) {
      const bool loggedIn = server.WaitForFrames(
          [](const std::vector<qv::test_support::ReceivedFrame>& frames) {
            for (const auto& f : frames) {
              if (f.msg_type == AccessServer::kLoginMsgType && f.sub_type == AccessServer::kLoginSubType) return true;
            }
            return false;
          },
          20s);
      if (loggedIn) peer(server, server.LatestConnection());
    }
  }
  close(toChild[1]);
  const auto end = Clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      code = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);  // polling the child's exit, not a wait for a condition
  }
  server.Stop();
  return code;
}

// A flood of small pushes into a slow module, then ReleaseClient while the
// flood still comes in: the release returns (no thread waits on a queue
// that nobody drains, nor on a lock held by such a waiter).
TEST(MessagePathHostile, ReleaseDuringAPushFloodReturns) {
  constexpr size_t kFlood = 100000;
  const int code = RunClientInChild(
      [](uint16_t port) {
        // A module slow enough that what one read of the socket brings
        // (a thousand or more of these pushes) would keep it busy for minutes.
        g_child.callbackCost = 100ms;
        auto* client = LoggedInClient(port);
        if (client == nullptr) return 2;
        // Into the flood: the receive side is full, reading paused.
        if (!ChildWait([] { return g_child.pushes >= 5; }, 20s)) return 3;
        // Writes meanwhile (as heartbeats would be): they need the
        // connection, which the loop thread must not hold while it waits for
        // room in a queue. Done from a thread of the module's own, so that
        // the send thread is busy with them when the release begins.
        std::atomic<int> failed{0};
        std::thread writer([&] {
          const char body[] = "request";
          for (int i = 0; i < 1000; ++i) {
            uint32_t serial = 0;
            if (client->serializeSendMsg(&serial, kPushType, kPushSubType, body, sizeof(body) - 1, nullptr,
                                         false, 0, nullptr, false) != 0) {
              ++failed;
            }
          }
        });
        writer.join();
        if (failed != 0) return 4;
        qv_transport_sdk::ReleaseClient(client);
        return 0;
      },
      [](AccessServer& server, uint64_t connection) {
        std::string flood;
        const std::string one = PushFrame(0);
        flood.reserve(one.size() * kFlood);
        for (size_t i = 0; i < kFlood; ++i) flood += one;
        server.SendRaw(connection, flood);
      },
      30s);
  EXPECT_EQ(0, code) << "-1: the release hung past the deadline";
}

// 16 MiB frames behind a route callback that takes 200 ms each: what waits
// for the receive thread is bounded in bytes, so the client's peak memory
// stays far below what the peer sent.
TEST(MessagePathHostile, HugeFramesBehindASlowCallbackKeepMemoryBounded) {
  constexpr size_t kFrames = 16;
  constexpr size_t kFrameData = (16u << 20) - 64;  // a frame just within the frame length limit
  constexpr size_t kPeakBoundKiB = 200u << 10;      // 256 MiB sent; 64 MiB may wait, plus frames in hand
  const int code = RunClientInChild(
      [](uint16_t port) {
        g_child.callbackCost = 200ms;
        auto* client = LoggedInClient(port);
        if (client == nullptr) return 2;
        if (!ChildWait([] { return g_child.pushes >= kFrames; }, 60s)) {
          std::fprintf(stderr, "child: %zu of %zu frames arrived\n", g_child.pushes, kFrames);
          return 3;
        }
        const size_t peak = PeakRssKiB();
        qv_transport_sdk::ReleaseClient(client);
        if (kCheckResidentSet && peak >= kPeakBoundKiB) {
          std::fprintf(stderr, "child: peak RSS %zu KiB, bound %zu KiB\n", peak, kPeakBoundKiB);
          return 4;
        }
        return 0;
      },
      [](AccessServer& server, uint64_t connection) {
        const std::string frame = PushFrame(kFrameData);
        for (size_t i = 0; i < kFrames; ++i) server.SendRaw(connection, frame);
      },
      90s);
  EXPECT_EQ(0, code) << "3: frames lost or too slow, 4: memory above the bound, -1: hung";
}

// A flood of pushes at the info level: the per-frame lines beyond the
// budget are summarised, so the log grows with time, not with the flood.
TEST(MessagePathHostile, PushFloodLogIsBoundedBySummaries) {
  constexpr size_t kFlood = 200000;
  char pattern[] = "/tmp/qv-hostile-log-XXXXXX";
  const char* made = mkdtemp(pattern);
  ASSERT_NE(nullptr, made);
  const std::string dir = made;
  const int code = RunClientInChild(
      [&dir](uint16_t port) {
        qv_transport_sdk::SetLogLevel(kModule, "info");
        qv_transport_sdk::SetLogPath(kModule, dir.c_str());
        auto* client = LoggedInClient(port);
        if (client == nullptr) return 2;
        if (!ChildWait([] { return g_child.pushes >= kFlood; }, 60s)) return 3;
        const double seconds = std::chrono::duration<double>(g_child.lastPush - g_child.firstPush).count();
        // Two budgets (receive and send lines), a line of at most 512 bytes,
        // the seconds of the flood and two more for its edges, and the
        // lines of login and release.
        const size_t bound = size_t{64} << 10;
        const size_t perSecond = 2 * qv_transport_sdk::kFrameLinesPerSecond * 512;
        const size_t limit = bound + static_cast<size_t>((seconds + 2) * perSecond);
        qv_transport_sdk::ReleaseClient(client);
        const size_t bytes = DirectoryBytes(dir);
        if (bytes > limit) {
          std::fprintf(stderr, "child: %zu log bytes for %.2f s of flood, limit %zu\n", bytes, seconds, limit);
          return 4;
        }
        if (FilesText(dir).find(" lines suppressed") == std::string::npos) {
          std::fprintf(stderr, "child: %zu log bytes, no summary line:\n%s\n", bytes, FilesText(dir).substr(0, 3000).c_str());
          return 5;
        }
        return 0;
      },
      [](AccessServer& server, uint64_t connection) {
        std::string flood;
        const std::string one = PushFrame(8);
        flood.reserve(one.size() * kFlood);
        for (size_t i = 0; i < kFlood; ++i) flood += one;
        server.SendRaw(connection, flood);
      },
      90s);
  EXPECT_EQ(0, code) << "4: log above the bound, 5: no summary line, -1: hung";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
