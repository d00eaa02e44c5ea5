/*
 * Measures round trips over one TCP connection with plain libevent, sending a frame and waiting
 * for a whole frame back before sending the next. The calling thread runs the event loop itself:
 * Connect turns it until a callback reports success or failure, and PingPong, which needs a
 * successful Connect, turns it until enough replies have arrived. In between, the read callback
 * does the work, cutting replies out of the input buffer, storing their times and sending the next
 * frame. ComputeStats then turns the stored times into a rate and percentiles.
 */
#include "bare_libevent_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qv::bench {

namespace {

// Five bytes of 7 bits each are enough for a 32-bit length.
constexpr size_t kMaxPrefixBytes = 5;
constexpr double kNsPerUs = 1000.0;
constexpr double kP50 = 0.50;
constexpr double kP99 = 0.99;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Expects ascending input and takes index q * n rounded down, held to the last element: of 1000
// samples, p99 is index 990.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[index];
}

// Length of the whole frame at the head of data, or 0 while it is incomplete.
size_t WholeFrameLength(const uint8_t* data, size_t size, size_t available) {
  // The length comes in groups of 7 bits, lowest first, and a clear top bit marks the last byte.
  // AC 02 gives 44 + (2 << 7) = 300, so the whole frame is 2 + 300 = 302 bytes. The data holds
  // just the first bytes, while available counts everything buffered.
  uint32_t length = 0;
  for (size_t i = 0; i < kMaxPrefixBytes && i < size; ++i) {
    length |= static_cast<uint32_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      const size_t total = i + 1 + length;
      return available >= total ? total : 0;
    }
  }
  return 0;
}

}  // namespace

// Takes the times by value because it sorts them. The rate comes from the wall time, not from the
// sum of the round trips; no rounds or no time give 0.
RoundTripStats ComputeStats(std::vector<double> round_trips_us, double seconds) {
  RoundTripStats stats;
  std::sort(round_trips_us.begin(), round_trips_us.end());
  stats.rounds = round_trips_us.size();
  stats.seconds = seconds;
  stats.frames_per_second = seconds > 0 ? static_cast<double>(stats.rounds) / seconds : 0;
  stats.p50_us = Percentile(round_trips_us, kP50);
  stats.p99_us = Percentile(round_trips_us, kP99);
  return stats;
}

std::string FormatStats(const RoundTripStats& stats) {
  char text[160];
  std::snprintf(text, sizeof(text), "rate %10.1f frames/s  p50 %8.1f us  p99 %8.1f us  (%zu rounds)",
                stats.frames_per_second, stats.p50_us, stats.p99_us, stats.rounds);
  return text;
}

BareLibeventClient::BareLibeventClient() : base_(event_base_new()) {}

BareLibeventClient::~BareLibeventClient() {
  // The bufferevent is registered with the base, so it is freed first; that also closes its
  // socket.
  if (bev_) bufferevent_free(bev_);
  if (base_) event_base_free(base_);
}

bool BareLibeventClient::Connect(const std::string& ip, uint16_t port, int timeout_ms) {
  if (!base_) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) return false;
  bev_ = bufferevent_socket_new(base_, -1, BEV_OPT_CLOSE_ON_FREE);
  if (!bev_) return false;
  bufferevent_setcb(bev_, &BareLibeventClient::OnRead, nullptr, &BareLibeventClient::OnEvent, this);
  bufferevent_enable(bev_, EV_READ | EV_WRITE);
  if (bufferevent_socket_connect(bev_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  event* timer = evtimer_new(
      base_, [](evutil_socket_t, short, void* arg) { static_cast<BareLibeventClient*>(arg)->failed_ = true; }, this);
  if (!timer) return false;
  evtimer_add(timer, &tv);
  while (!connected_ && !failed_) {
    if (event_base_loop(base_, EVLOOP_ONCE) < 0) break;
  }
  // Freeing the timer also cancels it; left pending, it would set failed_ in the middle of a later
  // PingPong.
  event_free(timer);
  return connected_;
}

// Keeps a pointer to frame for the callbacks, which run inside this call. If the connection ends
// early, the result covers the rounds completed so far.
RoundTripStats BareLibeventClient::PingPong(const std::string& frame, size_t rounds) {
  round_trips_us_.clear();
  round_trips_us_.reserve(rounds);
  if (!connected_ || rounds == 0) return ComputeStats({}, 0);
  frame_ = &frame;
  target_ = rounds;
  const int64_t start = NowNs();
  SendOne();
  while (round_trips_us_.size() < target_ && !failed_) {
    if (event_base_loop(base_, EVLOOP_ONCE) < 0) break;
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  return ComputeStats(round_trips_us_, seconds);
}

void BareLibeventClient::SendOne() {
  // A single timestamp is enough because no second frame is sent before the reply to the first.
  sent_at_ns_ = NowNs();
  bufferevent_write(bev_, frame_->data(), frame_->size());
}

void BareLibeventClient::OnRead(bufferevent*, void* arg) { static_cast<BareLibeventClient*>(arg)->HandleInput(); }

void BareLibeventClient::HandleInput() {
  evbuffer* in = bufferevent_get_input(bev_);
  for (;;) {
    const size_t available = evbuffer_get_length(in);
    uint8_t head[kMaxPrefixBytes];
    // Copies the prefix without consuming it, so an incomplete frame stays in the buffer until
    // more bytes arrive and this runs again.
    const ev_ssize_t got = evbuffer_copyout(in, head, std::min(available, sizeof(head)));
    if (got <= 0) return;
    const size_t total = WholeFrameLength(head, static_cast<size_t>(got), available);
    if (total == 0) return;
    evbuffer_drain(in, total);
    round_trips_us_.push_back(static_cast<double>(NowNs() - sent_at_ns_) / kNsPerUs);
    // After the last reply nothing more is sent, and the loop in PingPong sees that the target is
    // reached.
    if (round_trips_us_.size() < target_) SendOne();
  }
}

void BareLibeventClient::OnEvent(bufferevent*, short what, void* arg) {
  auto* self = static_cast<BareLibeventClient*>(arg);
  if (what & BEV_EVENT_CONNECTED) {
    // Same socket option as the transport under test, so that frames larger
    // than one write are not held back by Nagle and delayed ACKs.
    const int one = 1;
    setsockopt(bufferevent_getfd(self->bev_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    self->connected_ = true;
  } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    self->failed_ = true;
  }
}

}  // namespace qv::bench
