// A bare libevent client for benchmarks: one connection driven on the
// caller's thread, no queues, no threads of its own. It sends a frame, waits
// for one whole varint-prefixed frame back, and repeats, timing each round
// trip. Other benchmarks use it as the baseline of what libevent alone gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct event_base;
struct bufferevent;

namespace qv::bench {

struct RoundTripStats {
  size_t rounds = 0;
  double seconds = 0;
  double frames_per_second = 0;  // round trips per second
  double p50_us = 0;
  double p99_us = 0;
};

// Statistics of a set of round-trip times (microseconds) over a wall time.
RoundTripStats ComputeStats(std::vector<double> round_trips_us, double seconds);

// "rate 12345.6 frames/s  p50 40.1 us  p99 80.2 us" for printing.
std::string FormatStats(const RoundTripStats& stats);

class BareLibeventClient {
 public:
  BareLibeventClient();
  ~BareLibeventClient();
  BareLibeventClient(const BareLibeventClient&) = delete;
  BareLibeventClient& operator=(const BareLibeventClient&) = delete;

  // Connects to a numeric IPv4 address; false on failure or time-out.
  bool Connect(const std::string& ip, uint16_t port, int timeout_ms);
  // rounds round trips of frame; each reply is one whole frame. Stops early
  // (rounds short of the request) when the connection fails.
  RoundTripStats PingPong(const std::string& frame, size_t rounds);
  // Round-trip times (microseconds) of the last PingPong, in order.
  const std::vector<double>& LastRoundTrips() const { return round_trips_us_; }

 private:
  static void OnRead(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);
  void HandleInput();
  void SendOne();

  event_base* base_ = nullptr;
  bufferevent* bev_ = nullptr;
  bool connected_ = false;
  bool failed_ = false;
  const std::string* frame_ = nullptr;
  size_t target_ = 0;
  int64_t sent_at_ns_ = 0;
  std::vector<double> round_trips_us_;
};

}  // namespace qv::bench
