// The statistics library end to end against the loopback access server and
// the TLS API gateway (each its own process, their CPU read from /proc):
//   - records per second and SendData -> confirmation latency on each path,
//     at the design's pace (a 50 ms pause after every pass) and unpaced, the
//     two interleaved over several rounds, with their ratio;
//   - SendData p50/p99 from 8 threads, steady and while the last Logout and
//     StopStatsHttps run;
//   - SendData p50/p99 from 8 threads at 50 calls/s each while the records
//     stream to the access server at the design's pace, at the log levels
//     "none" and "info" (a daily log file), beside a bare push of the same
//     record onto a CEventBuffer with a consumer at the same pace,
//     interleaved over several rounds;
//   - CPU of an idle logged-in instance;
//   - RSS with 1 000 000 records queued, and after they drained.
//   bench_skywatch [--rounds N] [--paced N] [--unpaced N] [--unpaced-https N] [--latency N]
//                  [--queued N] [--idle-seconds S] [--paced-rounds N] [--paced-seconds S]
//                  [--only-paced 1]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LumoraSkyWatchImp.h"
#include "qv/test_support/peer_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv_sky_watch::LumoraSkyWatchImp;
// One main type serves the logins, the header and the records of this program, so a Logout or
// StopStatsHttps on it covers whatever was sent before.
constexpr int kMainType = 7;
constexpr const char* kRecord = R"({"event":"bench","value":12345,"room":"r-0001"})";
constexpr const char* kHeader = R"({"module":"bench","room":"r1"})";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. The rank is rounded to the nearest index: with
// 20 samples p = 0.5 gives 0.5 * 19 + 0.5 = 10, the 11th value, and p = 0.99 gives 19.31, so index
// 19, the largest. p = 1.0 is thus the maximum. An empty list gives 0, which reads like a real
// figure in the output.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

using qv::test_support::PeerProcess;

// User + system CPU seconds of a peer so far.
double CpuSeconds(const PeerProcess& peer) {
  std::ifstream in("/proc/" + std::to_string(peer.pid()) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field, the program name in parentheses, may itself hold spaces and parentheses, so
  // the text is cut after the last one. Skipping ") " lands on field 3, which is why the loops
  // that count fields start at 3; utime is field 14 and stime field 15.
  const size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  // The fields are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. Differences between
  // two readings are therefore no finer than one tick.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Covers every thread of this process, the benchmark's own as well as the library's.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of each thread of this process, by thread name.
std::vector<std::pair<std::string, double>> ThreadCpu() {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(entry.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = all.rfind(')');
    // A thread that ended after the directory was listed leaves no text to parse; it is kept in
    // the result with 0 seconds.
    std::istringstream rest(close_paren == std::string::npos ? "" : all.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
      if (i == 15) break;
    }
    // The thread id is part of the key, so threads that share a name stay apart when two snapshots
    // are compared.
    out.emplace_back(entry.path().filename().string() + " " + name, ticks / sysconf(_SC_CLK_TCK));
  }
  return out;
}

// The one-minute load average: the machine's other work, beside the figures.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

double RssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for the prefix alone. The number after the 6 characters of
    // "VmRSS:" is in kB, so 204800 becomes 200 MB; atof skips the blanks before it and stops at
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Polls every 100 microseconds, which is also about the finest step of the confirmation latencies
// measured through it. The condition is tested before the clock, so it gets at least one look even
// with a zero timeout, and a condition that already holds costs no sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

struct Options {
  int rounds = 3;
  // Kept small because the paced worker passes about 20 records a second: 60 records take some 3 s
  // per path and round, while the 3000 of the unpaced run would take 150 s.
  int paced = 60;
  int unpaced = 3000;
  int unpaced_https = 200;  // each upload is a new TLS connection of the client
  int latency = 20;
  int queued = 1000000;
  int idle_seconds = 5;
  int paced_rounds = 5;
  int paced_seconds = 4;
  bool only_paced = false;
};

struct PathRun {
  double rate = 0;      // records per second
  double peer_cpu = 0;  // peer CPU seconds per wall second, in %
  double p50 = 0, p99 = 0;  // SendData -> confirmation, ms
};

// Drives one library instance against both peers. It owns neither the instance nor the peers, it
// just keeps a pointer and references, so they must outlive its last call.
class Bench {
 public:
  Bench(LumoraSkyWatchImp* stats, PeerProcess& server, PeerProcess& gateway, std::string url)
      : stats_(stats), server_(server), gateway_(gateway), url_(std::move(url)) {}

  // The counters run on across runs and logins, so callers take a reading first and work with the
  // difference.
  uint64_t Delivered(bool http) const { return http ? stats_->HttpDeliveredCount() : stats_->DeliveredCount(); }

  // Returns true once the login state is 1 and the worker runs, or false after 15 s.
  // SelfLoginState is static, so the state is not tied to the object passed in; WorkerRunning is
  // asked of the instance itself.
  bool Login() {
    stats_->SetModuleHeaderParams(kMainType, kHeader);
    stats_->Login(kMainType, url_.c_str(), "bench-app", "bench-user", "bench-sig", "bench-auth", 1, 5, "sub", "dev");
    return WaitUntil([&] { return LumoraSkyWatchImp::SelfLoginState() == 1 && stats_->WorkerRunning(); },
                     std::chrono::seconds(15));
  }
  // Does not wait for anything, unlike Login; the HTTPS path may still be starting when this
  // returns.
  void StartHttps() {
    stats_->StartStatsHttps(kMainType, url_.c_str(), "bench-app", "bench-user", "bench-sig", "bench-auth", 1, 5,
                            "sub", "dev");
  }

  // Measures one path in two phases: first a burst of records, timed from the first send to the
  // last confirmation, then single records for the latency. The path should be empty at the start,
  // since confirmations of older records would count toward the target of this run.
  PathRun Run(bool http, int records, int latency_samples) {
    PathRun run;
    PeerProcess& peer = http ? gateway_ : server_;
    const uint64_t base = Delivered(http);
    const double cpu0 = CpuSeconds(peer);
    const auto t0 = Clock::now();
    for (int i = 0; i < records; ++i) stats_->SendData(kMainType, i % 4, kRecord, http);
    const bool ok = WaitUntil([&] { return Delivered(http) >= base + records; }, std::chrono::seconds(300));
    const auto t1 = Clock::now();
    const double cpu1 = CpuSeconds(peer);
    if (!ok) std::fprintf(stderr, "  (not all confirmed: %llu of %d)\n",
                          static_cast<unsigned long long>(Delivered(http) - base), records);
    run.rate = records / Seconds(t1 - t0);
    // CPU seconds over wall seconds: 0.3 s of peer CPU in a run of 1.5 s prints as 20 %, and a
    // peer busy on several cores can pass 100 %.
    run.peer_cpu = 100.0 * (cpu1 - cpu0) / Seconds(t1 - t0);
    std::vector<double> lat;
    for (int i = 0; i < latency_samples; ++i) {
      // One record is under way at a time: the next is sent after the previous one is confirmed,
      // so any rise of the counter belongs to this sample and no queueing behind other records is
      // included.
      const uint64_t before = Delivered(http);
      const auto s = Clock::now();
      stats_->SendData(kMainType, 0, kRecord, http);
      // A sample that times out ends the phase and is not recorded; the percentiles then come from
      // the samples before it.
      if (!WaitUntil([&] { return Delivered(http) > before; }, std::chrono::seconds(30))) break;
      lat.push_back(Ms(Clock::now() - s));
    }
    run.p50 = Percentile(lat, 0.5);
    run.p99 = Percentile(lat, 0.99);
    return run;
  }

  LumoraSkyWatchImp* stats_;
  PeerProcess& server_;
  PeerProcess& gateway_;
  std::string url_;
};

// Expects both paths to be started by the caller and leaves both stopped. per_thread applies to
// the steady run; in the run with logouts the threads send until the last logout is over.
void SendDataLatencies(LumoraSkyWatchImp* stats, Bench& bench, int per_thread) {
  constexpr int kThreads = 8;
  constexpr int kLogouts = 5;
  // with_logout: the main thread logs in and out kLogouts times while the
  // threads send; the calls that start while a Logout + StopStatsHttps runs
  // are reported apart.
  auto run = [&](bool with_logout) {
    // Each thread writes to its own inner vector, and the outer one keeps its size, so the samples
    // need no lock that would disturb the timing. They are read after the joins.
    std::vector<std::vector<std::pair<double, double>>> samples(kThreads);  // (start ms, duration us)
    // Start gate: the threads spin on it until all of them exist, so thread creation does not thin
    // out the load of the first calls.
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    const auto origin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        samples[t].reserve(per_thread);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; with_logout ? !done.load() : i < per_thread; ++i) {
          const auto s = Clock::now();
          // Even calls take the transport path and odd ones HTTPS, so each thread loads both about
          // equally.
          stats->SendData(kMainType, t, kRecord, (i % 2) == 1);
          const auto e = Clock::now();
          samples[t].emplace_back(Ms(s - origin), std::chrono::duration<double, std::micro>(e - s).count());
          // This run has no fixed number of calls, so the pause bounds how many samples and queued
          // records pile up while the logins and logouts take their time.
          if (with_logout) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    go = true;
    std::vector<std::pair<double, double>> windows;
    if (with_logout) {
      for (int k = 0; k < kLogouts; ++k) {
        // The first cycle uses the session that was already open when the run began; the later
        // ones must open a new one after the previous Logout.
        if (k > 0) {
          bench.Login();
          bench.StartHttps();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The window is measured from the same origin as the start times of the calls. With a
        // window from 112.0 to 131.5 ms, a call started at 120.3 counts as made during the logout
        // and one started at 131.6 does not, whatever either one's duration.
        const double from = Ms(Clock::now() - origin);
        stats->Logout(kMainType);
        stats->StopStatsHttps(kMainType);
        windows.emplace_back(from, Ms(Clock::now() - origin));
      }
      // Must come before the joins, because in this mode the threads have no other reason to stop.
      done = true;
    }
    for (auto& th : threads) th.join();
    std::vector<double> all, during;
    for (auto& v : samples) {
      for (auto& [start, us] : v) {
        all.push_back(us);
        for (auto& [from, to] : windows) {
          // The windows come from one thread, one after the other with 100 ms between them, so a
          // call falls into one window at most and is not added twice.
          if (start >= from && start <= to) during.push_back(us);
        }
      }
    }
    std::printf("  %-32s calls %7zu  p50 %6.2f us  p99 %7.2f us  max %8.1f us\n",
                with_logout ? "8 threads, 5 logins and logouts" : "8 threads, logged in", all.size(),
                Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0));
    std::printf("TABLE|skywatch|SendData p50/p99, 8 threads%s|%.1f / %.1f us||||\n",
                with_logout ? ", logins and logouts" : "", Percentile(all, 0.5), Percentile(all, 0.99));
    if (with_logout) {
      double longest = 0;
      for (auto& [from, to] : windows) longest = std::max(longest, to - from);
      std::printf("  %-32s calls %7zu  p50 %6.2f us  p99 %7.2f us  max %8.1f us  (Logout+StopStatsHttps: "
                  "longest %.1f ms)\n",
                  "  started while a Logout ran", during.size(), Percentile(during, 0.5),
                  Percentile(during, 0.99), Percentile(during, 1.0), longest);
      std::printf("TABLE|skywatch|SendData p50/p99 started during a Logout|%.1f / %.1f us|(Logout %.1f ms)|||\n",
                  Percentile(during, 0.5), Percentile(during, 0.99), longest);
    }
  };
  // With 20000 calls per thread this queues 80000 records on each path, over an hour of work at
  // about 20 a second, so waiting for them to drain is no option.
  run(false);
  // The records of the steady run wait behind the paced workers: drop them.
  stats->Logout(kMainType);
  stats->StopStatsHttps(kMainType);
  bench.Login();
  bench.StartHttps();
  run(true);
  // Calls made after the last Logout queued records for the next login: drop them.
  bench.Login();
  bench.StartHttps();
  stats->Logout(kMainType);
  stats->StopStatsHttps(kMainType);
}

// 8 callers, each making one call every 20 ms (50 a second) for `seconds`,
// their phases spread over the period as independent callers' would be; the
// durations of the calls in microseconds.
std::vector<double> PacedCalls(const std::function<void(int)>& call, int seconds) {
  constexpr int kThreads = 8;
  constexpr auto kPeriod = std::chrono::microseconds(20000);
  std::vector<std::vector<double>> samples(kThreads);
  // The first calls lie 20 ms ahead, which gives the threads time to start before their first
  // deadline.
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      samples[t].reserve(static_cast<size_t>(seconds) * 50 + 1);
      // Thread t starts t * 2.5 ms into the period, thread 3 at 7.5 ms for example. The deadlines
      // are absolute, so a slow call does not shift the later ones; a thread that is late makes
      // its next call at once. In 4 s each thread makes 200 calls, 1600 in all.
      for (auto next = start + kPeriod * t / kThreads; next < end; next += kPeriod) {
        std::this_thread::sleep_until(next);
        const auto s = Clock::now();
        call(t);
        samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : samples) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// The reference: a bare push of a ready record onto the same kind of buffer
// as the transport path's, drained by a consumer at the worker's pace (one
// record, then a 50 ms pause).
class BarePush {
 public:
  BarePush() {
    record_.mainType = kMainType;
    record_.data = kRecord;
    record_.header = kHeader;
    record_.timestamp = qv_sky_watch::FormatStatsTime(0);
    record_.traceId = std::string(32, 'A');
    // Started last in the constructor, when the record is complete, and consumer_ is also the last
    // member declared, so the buffer, flag, mutex and condition variable exist before the thread
    // touches them.
    consumer_ = std::thread([this] {
      qv_sky_watch::StatsData out;
      while (!stop_.load()) {
        // At most one record leaves per pass. Eight callers at 50 pushes a second add 400 records
        // a second against about 20 taken, so the buffer fills up during a case much as the
        // transport path's does.
        if (!buffer_.Empty()) buffer_.Get(out, qv_sky_watch::kBufferGetWaitMs);
        std::unique_lock<std::mutex> lock(pause_mutex_);
        // The predicate makes a stop that came before the wait count and lets the destructor cut
        // the pause short; a spurious wakeup does not shorten it.
        pause_.wait_for(lock, std::chrono::milliseconds(qv_sky_watch::kWorkerPauseMs), [this] { return stop_.load(); });
      }
    });
  }
  ~BarePush() {
    {
      // The flag is set under the mutex so that it cannot change between the consumer's test of it
      // and its going to sleep; otherwise the notification could be missed and the join would last
      // until the pause ran out.
      std::lock_guard<std::mutex> lock(pause_mutex_);
      stop_ = true;
    }
    pause_.notify_all();
    consumer_.join();
  }
  // Called from 8 threads at once; they share record_, which is not changed after the constructor.
  void Push() { buffer_.Put(record_); }

 private:
  qv_sky_watch::StatsData record_;
  helper::CEventBuffer<qv_sky_watch::StatsData> buffer_{qv_sky_watch::kWorkBufferMax};
  std::atomic<bool> stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_;
  std::thread consumer_;
};

// SendData at 50 calls/s from each of 8 threads while the records stream
// (logged in, the transport worker at its 50 ms pace), at the log levels
// "none" and "info" (to a daily file), beside the bare push; the three cases
// interleaved, their order rotated each round. Between cases the worker runs
// unpaced until what the last case queued has left.
void PacedSendDataLatencies(LumoraSkyWatchImp* stats, Bench& bench, PeerProcess& server, const Options& o) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/bench-skywatch-log-XXXXXX";
  if (!mkdtemp(dir)) return;
  qv_sky_watch::SetLogPath(dir);
  if (!bench.Login()) {
    std::fprintf(stderr, "login failed\n");
    return;
  }
  BarePush bare;
  // The values double as array indexes and as the terms of the rotation: kCases is their number,
  // and kBare comes first so that loops over the SendData cases can begin at kNone.
  enum Case { kBare, kNone, kInfo, kCases };
  const char* names[kCases] = {"bare CEventBuffer push", "SendData, level none", "SendData, level info"};
  std::vector<double> p50[kCases], p99[kCases], ratio50[kCases], ratio99[kCases], peer_cpu;
  const std::string load_before = LoadAverage();
  std::printf("  %-24s %5s %8s %10s %10s %10s %10s\n", "case", "round", "calls", "p50 us", "p99 us", "max us",
              "peer CPU");
  for (int r = 0; r < o.paced_rounds; ++r) {
    double round50[kCases] = {}, round99[kCases] = {};
    for (int k = 0; k < kCases; ++k) {
      // Round 0 runs bare, none, info; round 1 none, info, bare; round 2 info, bare, none. A slow
      // drift of the machine is so spread over the cases.
      const Case c = static_cast<Case>((k + r) % kCases);
      qv_sky_watch::SetLogLevel(c == kInfo ? "info" : "none");
      // A 4 s SendData case queues about 1600 records and the paced worker passes some 80 of them,
      // so the rest is drained at full speed here. The design pace must be back before the clock
      // and the CPU reading start, or the case would run against an unpaced worker.
      stats->SetWorkerPauseMs(0);
      WaitUntil([&] { return stats->QueuedCount() == 0 && stats->PendingCount() == 0; }, std::chrono::seconds(60));
      stats->SetWorkerPauseMs(qv_sky_watch::kWorkerPauseMs);
      const double cpu0 = CpuSeconds(server);
      const auto t0 = Clock::now();
      std::vector<double> us = PacedCalls(
          [&](int t) {
            if (c == kBare) {
              bare.Push();
            } else {
              stats->SendData(kMainType, t, kRecord, false);
            }
          },
          o.paced_seconds);
      const double peer = 100.0 * (CpuSeconds(server) - cpu0) / Seconds(Clock::now() - t0);
      // During the bare case no records stream to the server, so its CPU share would pull the
      // median down.
      if (c != kBare) peer_cpu.push_back(peer);
      round50[c] = Percentile(us, 0.5);
      round99[c] = Percentile(us, 0.99);
      p50[c].push_back(round50[c]);
      p99[c].push_back(round99[c]);
      std::printf("  %-24s %5d %8zu %10.2f %10.2f %10.1f %9.1f%%\n", names[c], r + 1, us.size(), round50[c],
                  round99[c], Percentile(us, 1.0), peer);
    }
    // Done after the whole round because the rotation may run the bare case last. Dividing by the
    // bare figure of the same round keeps a slow round from distorting the ratio, and the floor of
    // 0.001 us prevents a division by zero.
    for (int c = 0; c < kCases; ++c) {
      ratio50[c].push_back(round50[c] / std::max(0.001, round50[kBare]));
      ratio99[c].push_back(round99[c] / std::max(0.001, round99[kBare]));
    }
  }
  // What the calls cost with warm caches: back to back from one thread.
  // After a 20 ms pause a call runs with cold caches, which is most of what
  // the paced figures above measure on a shared machine.
  constexpr int kBackToBack = 5000;
  std::vector<double> warm[kCases];
  for (int c = 0; c < kCases; ++c) {
    qv_sky_watch::SetLogLevel(c == kInfo ? "info" : "none");
    for (int i = 0; i < kBackToBack; ++i) {
      const auto s = Clock::now();
      if (c == kBare) {
        bare.Push();
      } else {
        stats->SendData(kMainType, 0, kRecord, false);
      }
      warm[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::printf("  %-24s back to back, %d calls: p50 %.2f us, p99 %.2f us\n", names[c], kBackToBack,
                Percentile(warm[c], 0.5), Percentile(warm[c], 0.99));
  }
  qv_sky_watch::SetLogLevel("none");
  stats->SetWorkerPauseMs(0);
  // The back-to-back calls have queued another 10000 records through SendData; they are drained
  // before the Logout so that the next section starts with an empty path.
  WaitUntil([&] { return stats->QueuedCount() == 0 && stats->PendingCount() == 0; }, std::chrono::seconds(60));
  stats->Logout(kMainType);
  stats->SetWorkerPauseMs(qv_sky_watch::kWorkerPauseMs);
  std::printf("  load average %s before, %s after; access server CPU median %.1f%% of a core while SendData ran\n",
              load_before.c_str(), LoadAverage().c_str(), Percentile(peer_cpu, 0.5));
  for (int c = kNone; c < kCases; ++c) {
    std::printf("  %-24s median over %d rounds: p50 %.2f us, p99 %.2f us; to the bare push: p50 %.1fx, p99 %.1fx "
                "(bare p50 %.2f us, p99 %.2f us)\n",
                names[c], o.paced_rounds, Percentile(p50[c], 0.5), Percentile(p99[c], 0.5),
                Percentile(ratio50[c], 0.5), Percentile(ratio99[c], 0.5), Percentile(p50[kBare], 0.5),
                Percentile(p99[kBare], 0.5));
    std::printf("TABLE|skywatch|SendData p50/p99 at 8 x 50/s while streaming, %s|%.1f / %.1f us|bare push %.2f / "
                "%.2f us|%.1f / %.1f|\n",
                c == kInfo ? "level info" : "level none", Percentile(p50[c], 0.5), Percentile(p99[c], 0.5),
                Percentile(p50[kBare], 0.5), Percentile(p99[kBare], 0.5), Percentile(ratio50[c], 0.5),
                Percentile(ratio99[c], 0.5));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Reads name and value in pairs, so --only-paced needs its 1 too. A last name without a value
  // and unknown names are passed over silently, and a value that is not a number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--rounds") o.rounds = v;
    else if (a == "--paced") o.paced = v;
    else if (a == "--unpaced") o.unpaced = v;
    else if (a == "--unpaced-https") o.unpaced_https = v;
    else if (a == "--latency") o.latency = v;
    else if (a == "--queued") o.queued = v;
    else if (a == "--idle-seconds") o.idle_seconds = v;
    else if (a == "--paced-rounds") o.paced_rounds = v;
    else if (a == "--paced-seconds") o.paced_seconds = v;
    else if (a == "--only-paced") o.only_paced = v != 0;
  }
  // Without this, a write to a connection that a peer has closed would end the whole process; now
  // the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/bench-skywatch-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string ca = std::string(dir) + "/ca.pem";
  PeerProcess server, gateway;
  // Port 0 lets the kernel pick a free port, and the group in the pattern captures it from what
  // the server prints. The gateway is given that port, so the server has to be started first.
  if (!server.Start({QV_ACCESS_SERVER_BIN, "--port", "0", "--keep-frames", "0"}, R"(127\.0\.0\.1:(\d+))")) {
    std::fprintf(stderr, "access server did not start\n");
    return 1;
  }
  if (!gateway.Start({QV_API_GATEWAY_BIN, "--tls", "--port", "0", "--tcp-port", server.match(), "--ca-file", ca},
                     R"((https://127\.0\.0\.1:\d+))")) {
    std::fprintf(stderr, "gateway did not start\n");
    return 1;
  }
  // OpenSSL takes its default trust store from these two variables, so they are set before the
  // library instance is created and can open a TLS connection. It also keeps setenv ahead of any
  // thread of the instance that might read the environment.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", dir, 1);
  std::printf("statistics library %s; access server pid-separate on port %s; gateway %s\n",
              qv_sky_watch::GetSDKVersion(), server.match().c_str(), gateway.match().c_str());

  LumoraSkyWatchImp* stats = LumoraSkyWatchImp::GetSharedInstance();
  Bench bench(stats, server, gateway, gateway.match());
  if (!bench.Login()) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  bench.StartHttps();

  // Both paths stopped, the instance and the peers gone, the CA removed.
  auto finish = [&] {
    // Some sections end logged out and others logged in, hence the check.
    if (stats->LoginCount() > 0) stats->Logout(kMainType);
    stats->StopStatsHttps(kMainType);
    LumoraSkyWatchImp::DestroySharedIntance();
    gateway.Stop();
    server.Stop();
    // rmdir removes an empty directory and nothing else, so the file goes first.
    std::remove(ca.c_str());
    rmdir(dir);
    return 0;
  };
  auto paced_latencies = [&] {
    std::printf("\n== SendData from 8 threads at 50 calls/s each while the records stream, %d rounds of %d s\n",
                o.paced_rounds, o.paced_seconds);
    PacedSendDataLatencies(stats, bench, server, o);
  };
  if (o.only_paced) {
    paced_latencies();
    return finish();
  }

  std::printf("\n== Records/s and SendData -> confirmation, %d rounds (paced: %d records a run, unpaced: %d "
              "transport / %d https)\n", o.rounds, o.paced, o.unpaced, o.unpaced_https);
  std::printf("  %-9s %-8s %5s %12s %10s %10s %10s\n", "path", "pace", "round", "records/s", "p50 ms", "p99 ms",
              "peer CPU");
  // The bools index directly: results[1][0] holds the unpaced HTTPS runs, one per round.
  std::vector<PathRun> results[2][2];  // [http][paced]
  for (int r = 0; r < o.rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool paced = ((r + k) % 2) == 0;  // alternate which mode goes first
      // The pace can be switched here because Run normally returns with its records confirmed, so
      // nothing of the previous mode is left to be sent at the new pace.
      stats->SetWorkerPauseMs(paced ? qv_sky_watch::kWorkerPauseMs : 0);
      for (bool http : {false, true}) {
        const PathRun run = bench.Run(http, paced ? o.paced : http ? o.unpaced_https : o.unpaced, o.latency);
        results[http][paced].push_back(run);
        std::printf("  %-9s %-8s %5d %12.1f %10.2f %10.2f %9.1f%%\n", http ? "https" : "transport",
                    paced ? "50 ms" : "none", r + 1, run.rate, run.p50, run.p99, run.peer_cpu);
      }
    }
  }
  for (bool http : {false, true}) {
    // Takes the median of one field over the rounds. Each field is ranked by itself, so a rate and
    // a latency printed together may stem from different rounds.
    auto median = [](std::vector<PathRun> v, double PathRun::*f) {
      std::vector<double> x;
      for (auto& r : v) x.push_back(r.*f);
      return Percentile(x, 0.5);
    };
    const double paced = median(results[http][1], &PathRun::rate);
    const double unpaced = median(results[http][0], &PathRun::rate);
    std::printf("  %-9s median records/s: paced %.1f (design pace ~20/s), unpaced %.1f; unpaced/paced %.1fx; "
                "latency p50 paced %.2f ms vs unpaced %.2f ms\n",
                http ? "https" : "transport", paced, unpaced, unpaced / paced,
                median(results[http][1], &PathRun::p50), median(results[http][0], &PathRun::p50));
    // The ratio here is paced to unpaced, the inverse of the line printed above: 20/s against
    // 2000/s shows as 0.010 here and as 100.0x there.
    std::printf("TABLE|skywatch|%s records/s, 50 ms pace vs none|%.1f/s|%.1f/s|%.3f|%.1f%% / %.1f%%\n",
                http ? "https" : "transport", paced, unpaced, paced / unpaced,
                median(results[http][1], &PathRun::peer_cpu), median(results[http][0], &PathRun::peer_cpu));
    std::printf("TABLE|skywatch|%s SendData->confirmation p50, paced vs none|%.2f ms|%.2f ms|%.1f|\n",
                http ? "https" : "transport", median(results[http][1], &PathRun::p50),
                median(results[http][0], &PathRun::p50),
                median(results[http][1], &PathRun::p50) / std::max(0.001, median(results[http][0], &PathRun::p50)));
  }
  // The last run may have left the worker unpaced: with 3 rounds the final pass has r + k = 3,
  // which is odd. The following sections count on the design pace.
  stats->SetWorkerPauseMs(qv_sky_watch::kWorkerPauseMs);

  std::printf("\n== SendData from 8 threads (20 000 calls each, half to each path)\n");
  SendDataLatencies(stats, bench, 20000);

  paced_latencies();

  std::printf("\n== Idle logged-in instance (transport logged in, HTTPS started, nothing to send)\n");
  bench.Login();
  bench.StartHttps();
  // Lets the work of logging in and starting HTTPS die down, so that it is not counted as idle
  // cost.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto threads0 = ThreadCpu();
  const double c0 = SelfCpuSeconds();
  const double s0 = CpuSeconds(server);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const double wall = Seconds(Clock::now() - w0);
  const double idle_cpu = 100.0 * (SelfCpuSeconds() - c0) / wall;
  std::printf("  library process CPU %.3f%% of one core over %.1f s (access server %.3f%%)\n", idle_cpu, wall,
              100.0 * (CpuSeconds(server) - s0) / wall);
  std::printf("TABLE|skywatch|idle logged-in instance CPU|%.2f%% of a core||||\n", idle_cpu);
  {
    std::map<std::string, double> before(threads0.begin(), threads0.end());
    for (const auto& [name, cpu] : ThreadCpu()) {
      // A thread that was not in the first snapshot counts from 0. Threads without a single new
      // tick are left out; at 100 ticks a second over 5 s, one tick already shows as 0.2 %.
      const double d = cpu - (before.count(name) ? before[name] : 0.0);
      if (d > 0) std::printf("    thread %-28s %.3f%%\n", name.c_str(), 100.0 * d / wall);
    }
  }

  std::printf("\n== Memory with %d records queued on the transport path (not logged in)\n", o.queued);
  // With no session the records stay in the queue, so the growth in memory is that of the records.
  stats->Logout(kMainType);
  stats->StopStatsHttps(kMainType);
  // Hands free heap pages back to the kernel. Otherwise the queue could fill memory left over from
  // the earlier sections, and the growth in RSS would come out too small.
  malloc_trim(0);
  const double rss0 = RssMb();
  const auto q0 = Clock::now();
  int refused = 0;
  for (int i = 0; i < o.queued; ++i) refused += stats->SendData(kMainType, i % 4, kRecord, false) != 0;
  const double queue_s = Seconds(Clock::now() - q0);
  const double rss1 = RssMb();
  // The size per record spreads the whole growth over the records asked for: 300 MB for 1 000 000
  // records is about 315 bytes each, buffer and allocator overhead included.
  std::printf("  RSS before %.1f MB, with %u queued %.1f MB (+%.1f MB, %.0f bytes a record; goal < 400 MB); "
              "queued in %.2f s, %d refused\n",
              rss0, stats->QueuedCount(), rss1, rss1 - rss0, (rss1 - rss0) * 1048576.0 / std::max(1, o.queued),
              queue_s, refused);
  // At the design pace a million records would take about 50000 s, nearly 14 hours, so the pause
  // is switched off before the login starts the drain.
  stats->SetWorkerPauseMs(0);
  // Read before the login, since confirmations can begin to arrive while Login is still waiting.
  const uint64_t base = stats->DeliveredCount();
  const auto d0 = Clock::now();
  const double sc0 = CpuSeconds(server);
  bench.Login();
  // Refused records are never confirmed; with them in the target the wait would run into its 900 s
  // timeout.
  const uint64_t target = base + static_cast<uint64_t>(o.queued - refused);
  const bool drained = WaitUntil([&] { return stats->DeliveredCount() >= target; },
                                 std::chrono::seconds(900));
  const double drain_s = Seconds(Clock::now() - d0);
  const double rss2 = RssMb();
  // Read before and after the trim: the difference between the two figures is memory already freed
  // but still held by the allocator, and what remains after the trim is closer to what the process
  // really keeps.
  malloc_trim(0);
  const double rss3 = RssMb();
  std::printf("  drained %s: %llu confirmed in %.1f s (%.0f records/s unpaced, access server CPU %.1f%%); "
              "RSS after %.1f MB, after malloc_trim %.1f MB\n",
              drained ? "fully" : "NOT fully", static_cast<unsigned long long>(stats->DeliveredCount() - base),
              drain_s, (stats->DeliveredCount() - base) / drain_s, 100.0 * (CpuSeconds(server) - sc0) / drain_s,
              rss2, rss3);
  std::printf("TABLE|skywatch|RSS with %d records queued / drained / trimmed|%.0f / %.0f / %.0f MB|goal < 400 MB|||\n",
              o.queued, rss1, rss2, rss3);

  return finish();
}
