// Ping-pong against the loopback access server, side by side with a bare
// libevent client, for 100-byte and 16 KiB frames: TcpTransportImpl written
// from a caller thread that waits for each reply (the service core's path),
// and written from its own reply handler (the transport alone). Prints the
// figures and each rate's ratio to the bare client's (target >= 0.70).
//   bench_tcp_pingpong [--rounds N] [--seconds-cap S]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bare_libevent_client.h"
#include "net/tcp/tcp_transport_impl.h"
#include "qv/test_support/access_server.h"

namespace {

using qv::bench::RoundTripStats;

// Round trips and wall time gathered over several slices of one kind of run.
struct Sample {
  std::vector<double> round_trips_us;
  double seconds = 0;
  RoundTripStats Stats() const { return qv::bench::ComputeStats(round_trips_us, seconds); }
};
using qv::test_support::AccessServer;

constexpr uint32_t kEchoMsgType = 20;
constexpr uint32_t kEchoSubType = 3;
constexpr int kConnectTimeoutMs = 5000;
constexpr auto kReplyTimeout = std::chrono::seconds(5);
constexpr size_t kWarmupRounds = 200;
constexpr size_t kSlices = 5;

// The smallest request frame of at least `total` bytes that the server
// echoes (length prefixes grow in steps, so it may be a byte or two more).
std::string RequestFrame(size_t total) {
  std::string data;
  std::string frame = AccessServer::MakeFrame(kEchoMsgType, 1, kEchoSubType, data);
  while (frame.size() < total) {
    const size_t missing = total - frame.size();
    data.append(missing > 8 ? missing - 8 : 1, 'b');
    frame = AccessServer::MakeFrame(kEchoMsgType, 1, kEchoSubType, data);
  }
  return frame;
}

// Waits on the caller's thread for each reply the loop thread delivers.
class ReplyLatch : public qv_transport_sdk::TcpEventHandler {
 public:
  void onConnected(const char*, int, const char*, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = true;
    cv_.notify_all();
  }
  void onMessageV2(std::vector<char>&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++replies_;
    cv_.notify_all();
  }
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReplyTimeout, [&] { return connected_; });
  }
  bool WaitReplies(uint64_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReplyTimeout, [&] { return replies_ >= count; });
  }
  uint64_t Replies() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  uint64_t replies_ = 0;
};

double NowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool RunTransport(uint16_t port, const std::string& frame, size_t rounds, Sample* out) {
  ReplyLatch latch;
  qv_transport_sdk::TcpTransportImpl transport("bench", "bench");
  transport.RegisteredEvents(&latch);
  std::list<qv_transport_sdk::ServerAddr> servers{{"127.0.0.1", port}};
  if (!transport.ConnectServer(servers) || !latch.WaitConnected()) return false;
  std::vector<double> rtts;
  rtts.reserve(rounds);
  double start = 0;
  const int length = static_cast<int>(frame.size());
  for (size_t i = 0; i < kWarmupRounds + rounds; ++i) {
    if (i == kWarmupRounds) start = NowUs();
    const uint64_t before = latch.Replies();
    const double sent = NowUs();
    if (transport.SendData(frame.data(), length) != qv_transport_sdk::kTcpSendOk) return false;
    if (!latch.WaitReplies(before + 1)) return false;
    if (i >= kWarmupRounds) rtts.push_back(NowUs() - sent);
  }
  out->seconds += (NowUs() - start) / 1e6;
  out->round_trips_us.insert(out->round_trips_us.end(), rtts.begin(), rtts.end());
  return true;
}

// The next request leaves from the reply handler, on the loop thread: the
// transport's own cost without the hand-offs to and from a caller thread.
class HandlerPingPong : public qv_transport_sdk::TcpEventHandler {
 public:
  HandlerPingPong(qv_transport_sdk::TcpTransportImpl& transport, const std::string& frame, size_t rounds)
      : transport_(transport), frame_(frame), rounds_(rounds) {
    rtts_.reserve(rounds);
  }
  void onConnected(const char*, int, const char*, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = true;
    cv_.notify_all();
  }
  void onMessageV2(std::vector<char>&) override {
    rtts_.push_back(NowUs() - sent_);
    if (rtts_.size() < rounds_) {
      SendNext();
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void SendNext() {
    sent_ = NowUs();
    transport_.SendData(frame_.data(), static_cast<int>(frame_.size()));
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReplyTimeout * 10, [&] { return pred(); });
  }
  bool connected() const { return connected_; }
  bool done() const { return done_; }
  std::vector<double> TakeRtts() { return std::move(rtts_); }

 private:
  qv_transport_sdk::TcpTransportImpl& transport_;
  const std::string& frame_;
  size_t rounds_;
  double sent_ = 0;
  std::vector<double> rtts_;  // loop thread only until done
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool done_ = false;
};

bool RunTransportFromHandler(uint16_t port, const std::string& frame, size_t rounds, Sample* out) {
  qv_transport_sdk::TcpTransportImpl transport("bench", "bench");
  HandlerPingPong ping(transport, frame, rounds);
  transport.RegisteredEvents(&ping);
  std::list<qv_transport_sdk::ServerAddr> servers{{"127.0.0.1", port}};
  if (!transport.ConnectServer(servers) || !ping.Wait([&] { return ping.connected(); })) return false;
  const double start = NowUs();
  // The first write goes in from here; the handler writes every later one.
  ping.SendNext();
  if (!ping.Wait([&] { return ping.done(); })) return false;
  out->seconds += (NowUs() - start) / 1e6;
  const std::vector<double> rtts = ping.TakeRtts();
  out->round_trips_us.insert(out->round_trips_us.end(), rtts.begin(), rtts.end());
  return true;
}

bool RunBare(uint16_t port, const std::string& frame, size_t rounds, Sample* out) {
  qv::bench::BareLibeventClient client;
  if (!client.Connect("127.0.0.1", port, kConnectTimeoutMs)) return false;
  client.PingPong(frame, kWarmupRounds);
  const RoundTripStats stats = client.PingPong(frame, rounds);
  out->seconds += stats.seconds;
  const auto& rtts = client.LastRoundTrips();
  out->round_trips_us.insert(out->round_trips_us.end(), rtts.begin(), rtts.end());
  return stats.rounds == rounds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bench_tcp_pingpong [--rounds N]\n");
      return 2;
    }
  }
  if (rounds == 0) rounds = 1;
  std::signal(SIGPIPE, SIG_IGN);  // the bare client writes on this thread

  AccessServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start the loopback access server\n");
    return 1;
  }
  std::printf("ping-pong on 127.0.0.1:%u, %zu rounds per run\n", server.port(), rounds);
  bool ok = true;
  for (size_t size : {size_t{100}, size_t{16384}}) {
    const std::string frame = RequestFrame(size);
    // The three kinds take turns in slices, so that a change in the machine's
    // load during the run falls on all of them alike.
    Sample bare_sample, caller_sample, handler_sample;
    const size_t slice = std::max<size_t>(1, rounds / kSlices);
    bool run_ok = true;
    for (size_t done = 0; done < rounds && run_ok; done += slice) {
      const size_t n = std::min(slice, rounds - done);
      run_ok = RunBare(server.port(), frame, n, &bare_sample) &&
               RunTransport(server.port(), frame, n, &caller_sample) &&
               RunTransportFromHandler(server.port(), frame, n, &handler_sample);
    }
    if (!run_ok) {
      std::fprintf(stderr, "run with %zu-byte frames failed\n", size);
      ok = false;
      continue;
    }
    const RoundTripStats bare = bare_sample.Stats();
    const RoundTripStats transport = caller_sample.Stats();
    const RoundTripStats in_loop = handler_sample.Stats();
    auto ratio = [&](const RoundTripStats& s) {
      return bare.frames_per_second > 0 ? s.frames_per_second / bare.frames_per_second : 0;
    };
    std::printf("%6zu B  bare libevent              %s\n", frame.size(), qv::bench::FormatStats(bare).c_str());
    std::printf("%6zu B  TcpTransportImpl, caller   %s  ratio %.2f\n", frame.size(),
                qv::bench::FormatStats(transport).c_str(), ratio(transport));
    std::printf("%6zu B  TcpTransportImpl, handler  %s  ratio %.2f\n", frame.size(),
                qv::bench::FormatStats(in_loop).c_str(), ratio(in_loop));
    std::fflush(stdout);
  }
  server.Stop();
  return ok ? 0 : 1;
}
