/*
 * Kills and restarts an access server child while a producer thread feeds records to the library,
 * then works out what was lost or repeated. Two sources meet in the tally, both keyed by serial:
 * receive times from the file the servers write, and confirmation times a log sink picks out of
 * the library's own log lines. RunKillRun first brings up server, gateway and login, then starts
 * the producer and does the kills on the calling thread. It joins the producer, waits for the
 * library to drain, logs out and stops the server before it reads the file.
 */
#include "sky_watch_kill_run.h"

#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "qv/test_support/api_gateway.h"
#include "qv/test_support/peer_process.h"
#include "utils/spdlog/logger_helper.h"

namespace sw_kill {

namespace {

using Clock = std::chrono::steady_clock;
using qv_sky_watch::LumoraSkyWatchImp;

constexpr int kMainType = 7;
constexpr const char* kHeader = R"({"module":"kill-run"})";
// Must match the start of the library's log line exactly; otherwise no confirmation is seen and
// every record counts as lost.
constexpr const char* kConfirmedLine = "onMessageResponse: serial:";
// Bounds the first login and the wait before each kill, each on its own.
constexpr auto kStepTimeout = std::chrono::seconds(60);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Polls every 5 ms and asks once more at the deadline, so a condition that came true during the
// last sleep still counts. The predicate may have side effects: KillAndRestart starts a process in
// it.
bool WaitUntil(const std::function<bool()>& pred, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// When the library first saw each record confirmed, from its own line,
// on the monotonic clock the servers stamp their record with.
class ConfirmationClock : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so the caller can go through it while the library keeps logging.
  std::map<uint32_t, int64_t> Times() {
    std::lock_guard<std::mutex> guard(times_lock_);
    return times_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Taken before the parsing and the lock, so that neither delays the stamp.
    const int64_t now = NowNs();
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // A search limited to position 0 is a prefix test; all other log lines are ignored.
    if (text.rfind(kConfirmedLine, 0) != 0) return;
    // The number is read up to the first character that is not a digit: "onMessageResponse:
    // serial:42" gives 42.
    const uint32_t serial = static_cast<uint32_t>(std::stoul(std::string(text.substr(std::char_traits<char>::length(kConfirmedLine)))));
    std::lock_guard<std::mutex> guard(times_lock_);
    // emplace keeps the first time; a repeated confirmation of the same serial does not move it.
    times_.emplace(serial, now);
  }
  void flush_() override {}

 private:
  // base_sink holds its own mutex around sink_it_, but Times does not take that one, so the map
  // needs this lock.
  std::mutex times_lock_;
  std::map<uint32_t, int64_t> times_;
};

// Receive times of main type 7's records, by serial, from the servers' file.
std::map<uint32_t, std::vector<int64_t>> ReadReceived(const std::string& path) {
  std::map<uint32_t, std::vector<int64_t>> out;
  // A file that cannot be opened gives an empty map, and the tally then counts every record as
  // lost.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long ns = 0;
    unsigned type = 0, sub = 0, serial = 0;
    // Lines without four readable numbers and those of other main types are skipped. "1000 7 0 42"
    // adds time 1000 to serial 42.
    if (!(fields >> ns >> type >> sub >> serial) || type != static_cast<unsigned>(kMainType)) continue;
    out[serial].push_back(ns);
  }
  return out;
}

// A listening socket on 127.0.0.1, port chosen by the system.
int ListenOnLoopback() {
  // Close-on-exec keeps the socket out of started programs unless it is handed over on purpose, as
  // Start does with PassDescriptor.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The access server child, killed and started again on its port.
class KilledServer {
 public:
  KilledServer(const KillRunOptions& options, std::string record_path)
      : options_(options), record_path_(std::move(record_path)) {}
  ~KilledServer() {
    server_.Stop();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  bool Start() {
    if (options_.keep_port) {
      listen_fd_ = ListenOnLoopback();
      if (listen_fd_ < 0) return false;
      server_.PassDescriptor(listen_fd_);
    }
    // Port 0 lets the system choose; the port the child prints is then used for every restart.
    // With a kept socket the argument is not used.
    return StartAgain(options_.keep_port ? std::string() : "0");
  }
  // Killed, and serving its port again; without a kept socket the port may
  // stay taken for a moment by the dead one's connections.
  bool KillAndRestart() {
    // A copy, taken before the kill, so that all attempts ask for the original port whatever a new
    // start does to match().
    const std::string port = server_.match();
    server_.Kill();
    return WaitUntil([&] { return StartAgain(port); }, std::chrono::seconds(10));
  }
  void Stop() { server_.Stop(); }
  const std::string& port() const { return server_.match(); }

 private:
  bool StartAgain(const std::string& port) {
    // Each server gets the same record path, so the receipts of all of them end up in one file.
    std::vector<std::string> argv = {options_.server_program, "--reply-delay",
                                     std::to_string(options_.reply_delay_ms), "--record", record_path_,
                                     "--exit-with-parent"};
    if (options_.keep_port) {
      argv.insert(argv.end(), {"--listen-fd", "3"});
    } else {
      argv.insert(argv.end(), {"--port", port});
    }
    // The group captures the port from the address the child prints; port() hands it to the
    // gateway.
    return server_.Start(argv, R"(127\.0\.0\.1:(\d+))");
  }

  // A reference: the options must outlive this object.
  const KillRunOptions& options_;
  std::string record_path_;
  int listen_fd_ = -1;
  qv::test_support::PeerProcess server_;
};

// A record is whole when its serial is both received and confirmed, and lost is the accepted count
// less the whole ones: 300 accepted and 298 whole give 2 lost.
void Tally(const std::map<uint32_t, std::vector<int64_t>>& received, const std::map<uint32_t, int64_t>& confirmed,
           KillRunFigures* f) {
  f->confirmed = confirmed.size();
  f->received = received.size();
  size_t whole = 0;
  for (const auto& [serial, times] : received) {
    auto c = confirmed.find(serial);
    // Received but never confirmed: it adds to lost only, and its repeats are not counted.
    if (c == confirmed.end()) continue;
    ++whole;
    // Splits the receipts at the confirmation. Times 10, 20 and 40 with a confirmation at 30 give
    // one after and two before, so both duplicate counts go up by one.
    const size_t after = static_cast<size_t>(
        std::count_if(times.begin(), times.end(), [&](int64_t t) { return t > c->second; }));
    if (after > 0) ++f->again_after_confirmation;
    if (times.size() - after > 1) ++f->twice_before_confirmation;
  }
  // The subtraction is unsigned and would wrap if whole were larger.
  f->lost = static_cast<size_t>(f->records) > whole ? static_cast<size_t>(f->records) - whole : 0;
}

}  // namespace

KillRunFigures RunKillRun(LumoraSkyWatchImp* stats, const KillRunOptions& options) {
  KillRunFigures figures;
  const auto started = Clock::now();
  const std::string record_path = options.work_dir + "/received.txt";
  // Receipts left from an earlier run would otherwise be tallied with this one's serials.
  std::remove(record_path.c_str());
  auto clock = std::make_shared<ConfirmationClock>();
  qv_sky_watch::SetLogLevel("info");
  qv_framework::AddLoggerSink(qv_sky_watch::kSkyWatchLogger, clock);
  // Every return goes through here, so the sink never stays attached to the logger after the run.
  auto finish = [&](std::string failure) {
    figures.failure = std::move(failure);
    qv_framework::RemoveLoggerSink(qv_sky_watch::kSkyWatchLogger, clock);
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return figures;
  };

  KilledServer server(options, record_path);
  if (!server.Start()) return finish("the access server did not start");
  qv::test_support::ApiGateway gateway;
  if (!gateway.Start()) return finish("the gateway did not start");
  // Set once for the whole run, which is why each restarted server must come back on the same
  // port.
  gateway.SetConnectors({{"127.0.0.1", static_cast<uint16_t>(std::stoi(server.port()))}});

  stats->SetModuleHeaderParams(kMainType, kHeader);
  stats->Login(kMainType, gateway.BaseUrl().c_str(), "app1", "user1", "SIG-kill", "AUTH-kill", 1, 5, "sub", "dev");
  if (!WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 1 && stats->WorkerRunning(); },
                 kStepTimeout)) {
    return finish("the first login did not succeed");
  }

  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::thread producer([&] {
    auto next = Clock::now();
    for (int i = 0; i < options.records; ++i) {
      const std::string data = "{\"n\":" + std::to_string(i) + "}";
      (stats->SendData(kMainType, 0, data.c_str(), false) == 0 ? accepted : refused)++;
      // The schedule is absolute, so a slow SendData does not shift later records; they catch up.
      next += options.record_interval;
      std::this_thread::sleep_until(next);
    }
  });

  // Kills spread over the time the records take to come in, each once the
  // library is logged in again and has records under way.
  const auto span = options.record_interval * options.records;
  // The extra part leaves time for records after the last kill. By default 60 ms times 300 is 18
  // s, and divided by 21 that is a kill every 857 ms.
  const auto kill_every = span / (options.kills + 1);
  // From here on failures are noted and the loop left, not returned: destroying the producer
  // thread before its join would end the process.
  std::string failure;
  uint64_t delivered_at_kill = 0;
  for (int k = 1; k <= options.kills && failure.empty(); ++k) {
    // Counted from the start of the run, login included. If that time has passed, the sleep
    // returns at once and the wait below alone sets the pace.
    std::this_thread::sleep_until(started + kill_every * k);
    // Records move again (confirmed since the last kill) and more are under way.
    if (!WaitUntil([&] {
          return LumoraSkyWatchImp::SelfLoginState() == 1 && stats->DeliveredCount() > delivered_at_kill &&
                 stats->PendingCount() > 0;
        }, kStepTimeout)) {
      failure = "before kill " + std::to_string(k) + ": not logged in with records under way (state " +
                std::to_string(LumoraSkyWatchImp::SelfLoginState()) + ", " +
                std::to_string(stats->QueuedCount()) + " queued)";
      break;
    }
    // Read before the kill, so the next round needs a confirmation beyond this count.
    delivered_at_kill = stats->DeliveredCount();
    if (!server.KillAndRestart()) {
      failure = "the access server did not start again after kill " + std::to_string(k);
      break;
    }
    figures.kills = k;
    if (options.progress) {
      std::printf("kill %d at %.1f s: %zu confirmed, %u queued, %zu under way\n", k,
                  std::chrono::duration<double>(Clock::now() - started).count(), clock->Times().size(),
                  stats->QueuedCount(), stats->PendingCount());
      std::fflush(stdout);
    }
  }
  // Waits for the producer to hand over all its records, even after a failure; only then are
  // accepted and refused final.
  producer.join();
  figures.records = accepted.load();
  if (failure.empty() && refused.load() > 0) failure = std::to_string(refused.load()) + " records refused by SendData";
  if (failure.empty() &&
      !WaitUntil([&] {
        // DeliveredCount is compared with this run's records alone, so it has to start at zero.
        return stats->DeliveredCount() >= static_cast<uint64_t>(figures.records) && stats->PendingCount() == 0 &&
               stats->QueuedCount() == 0;
      }, options.drain_timeout)) {
    failure = "not drained: " + std::to_string(stats->DeliveredCount()) + " of " + std::to_string(figures.records) +
              " confirmed, login state " + std::to_string(LumoraSkyWatchImp::SelfLoginState());
  }
  stats->Logout(kMainType);
  server.Stop();
  // Read after the server has stopped, so the file no longer grows. A failed run is tallied too.
  Tally(ReadReceived(record_path), clock->Times(), &figures);
  return finish(failure);
}

std::string Describe(const KillRunFigures& f) {
  char line[512];
  // Text beyond 511 characters, such as a long failure, is cut off.
  std::snprintf(line, sizeof line,
                "kills %d, records %d, lost %zu, delivered twice before a confirmation %zu, "
                "delivered again after one %zu, %.1f s%s%s",
                f.kills, f.records, f.lost, f.twice_before_confirmation, f.again_after_confirmation, f.seconds,
                f.failure.empty() ? "" : "; failed: ", f.failure.c_str());
  return line;
}

}  // namespace sw_kill
