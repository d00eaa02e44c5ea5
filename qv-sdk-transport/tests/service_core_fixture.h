// Shared pieces of the service core tests: a fake network manager, a manual
// clock, a recorder for route callbacks and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MsgLite.pb.h"
#include "frame_codec.h"
#include "network_seam.h"
#include "qv_transport_sdk.h"
#include "service_core.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_transport_sdk {
namespace testing_support {

// Upper bound shared by WaitUntil and Eventually. Both return as soon as their condition holds, so
// a passing run does not pay for it.
constexpr auto kDeadline = std::chrono::seconds(20);

// Waits for pred under mu/cv with a deadline; a hang fails instead.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> lock(mu);
  // Returns the last value of pred, so a timeout shows up as false. pred runs with mu held: it may
  // read the guarded fields directly but must not lock mu again.
  return cv.wait_for(lock, kDeadline, pred);
}

// Polls a condition that nothing signals, with a deadline.
template <typename Pred>
bool Eventually(Pred pred) {
  // The steady clock keeps the deadline independent of wall-clock changes and of ManualClock. No
  // lock is held around pred, so pred has to do its own synchronization.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An owning copy of one TransportResponse, so records can be read without relying on the lifetime
// of the response's pointers. dataNull keeps apart a null pointer and an empty payload, which data
// alone cannot.
struct Recorded {
  uint32_t serialNumber = 0;
  int code = 0;
  uint32_t msgType = 0;
  uint32_t subType = 0;
  std::string data;
  bool dataNull = true;
  void* userdata = nullptr;
  std::string traceId;
  std::string desc;
  int64_t extValue = 0;
  std::thread::id thread;
};

inline Recorded Copy(const TransportResponse* r) {
  Recorded out;
  out.serialNumber = r->serialNumber;
  out.code = r->code;
  out.msgType = r->msgType;
  out.subType = r->subType;
  out.dataNull = r->data == nullptr;
  // Copies by length, not up to a terminator, so payloads with embedded zero bytes survive.
  if (r->data) out.data.assign(r->data, r->length);
  out.userdata = r->userdata;
  out.traceId = r->traceId ? r->traceId : "";
  out.desc = r->desc ? r->desc : "";
  out.extValue = r->extValue;
  // This is the thread that ran the callback, which lets a test prove that a report did not come
  // from the sending thread.
  out.thread = std::this_thread::get_id();
  return out;
}

// Route callbacks are plain functions: they report into one recorder.
class RouteRecorder {
 public:
  // One instance for the whole process, since a plain function has no object to report to. Records
  // therefore outlive a test until Clear is called.
  static RouteRecorder& Instance() {
    static RouteRecorder recorder;
    return recorder;
  }
  static int Callback(TransportResponse* response) {
    Instance().Add(Copy(response));
    return 0;
  }
  void Add(Recorded r) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }
  // Returns a snapshot by value, so callers can index it while callbacks keep adding records.
  std::vector<Recorded> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Waits for at least n records. A test that must rule out extra ones checks the size of
  // Records() afterwards.
  bool WaitForCount(size_t n) {
    return WaitUntil(mu_, cv_, [&] { return records_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> records_;
};

class ManualClock {
 public:
  MsClock Function() {
    // The returned function keeps a pointer to this clock, so the clock has to outlive everything
    // that holds the function.
    return [this] { return now_.load(); };
  }
  void Advance(int64_t ms) { now_ += ms; }
  int64_t Now() const { return now_.load(); }

 private:
  std::atomic<int64_t> now_{1700000000000};
};

// The atomics are switches a test can flip while the core's threads call in. What those calls
// leave behind is guarded by mu and announced through cv.
class FakeNetwork : public NetworkSeam {
 public:
  std::atomic<bool> connected{true};
  std::atomic<LoginStatus> status{LOGIN_STATUS_SUCCESS};
  std::atomic<int> sendResult{0};
  std::atomic<bool> throwOnSend{false};
  // The heartbeat handlers throw (after counting), as a faulty manager might.
  std::atomic<bool> throwFromHandlers{false};
  // Runs on the send thread after each successful write (replies in tests).
  std::function<void(const std::vector<uint8_t>&)> onWrite;

  bool IsConnected() override { return connected; }
  LoginStatus GetLoginStatus() override { return status; }
  // One call may carry several frames: they are recorded one by one.
  int SendData(const char* data, int length) override {
    // Thrown before anything is recorded: such a call appears neither in writes nor in
    // writeAttempts.
    if (throwOnSend) throw std::future_error(std::future_errc::broken_promise);
    const std::vector<std::vector<uint8_t>> frames = SplitFrames(data, length);
    // Read once, so the recording, the replies and the return value agree even if a test changes
    // sendResult during the call.
    const int result = sendResult;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Frames of a failed call go to writes only, so the size of written counts successful
      // frames.
      if (result == 0) written.insert(written.end(), frames.begin(), frames.end());
      ++writeAttempts;
      writes.push_back(frames);
      cv.notify_all();
    }
    // Runs after mu is released, because a callback that uses Written() or Wait() would otherwise
    // lock mu twice.
    if (result == 0 && onWrite) {
      for (const auto& frame : frames) onWrite(frame);
    }
    return result;
  }
  // Frames behind their base-128 length; a tail that does not parse stays whole.
  static std::vector<std::vector<uint8_t>> SplitFrames(const char* data, int length) {
    std::vector<std::vector<uint8_t>> frames;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t at = 0;
    const size_t size = static_cast<size_t>(length);
    while (at < size) {
      uint64_t body = 0;
      size_t used = 0;
      bool done = false;
      // Seven bits per byte, lowest group first, in at most five bytes. For example 0xAC 0x02
      // gives 0x2C + (2 << 7) = 44 + 256 = 300.
      for (int shift = 0; at + used < size && shift <= 28; shift += 7) {
        const uint8_t b = bytes[at + used++];
        body |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
          done = true;
          break;
        }
      }
      // The frame keeps its prefix: 02 00 00 has used = 1 and body = 2, so it ends three bytes on.
      // An unfinished prefix or a body past the end takes all the rest. Either way end is beyond
      // at, so the loop finishes.
      const size_t end = done && at + used + body <= size ? at + used + body : size;
      frames.emplace_back(bytes + at, bytes + end);
      at = end;
    }
    return frames;
  }
  void onRecvHeartBeatResp() override {
    Bump(heartBeatReplies);
    if (throwFromHandlers) throw std::runtime_error("heartbeat reply handler");
  }
  void onRecvHeartBeatTimeOutNotify() override { Bump(heartBeatTimeouts); }
  void onRecvHeartBeatSendErrorNotify(int failureCount) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      heartBeatSendErrors.push_back(failureCount);
      cv.notify_all();
    }
    if (throwFromHandlers) throw std::future_error(std::future_errc::no_state);
  }
  int onRecvTransportSDKMsg(const TransportResponse* response) override {
    std::lock_guard<std::mutex> lock(mu);
    sdkMessages.push_back(Copy(response));
    cv.notify_all();
    return 0;
  }

  template <typename Pred>
  bool Wait(Pred pred) {
    // pred runs under mu and should read the fields directly; calling Written() from it would lock
    // mu again.
    return WaitUntil(mu, cv, pred);
  }
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard<std::mutex> lock(mu);
    return written;
  }

  // Public so that tests can read or reset several of the fields below in one consistent step.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> written;
  // Counts calls, not frames; a batch of four frames adds one.
  int writeAttempts = 0;
  std::vector<std::vector<std::vector<uint8_t>>> writes;  // frames of each call, failed ones too
  int heartBeatReplies = 0;
  int heartBeatTimeouts = 0;
  std::vector<int> heartBeatSendErrors;
  std::vector<Recorded> sdkMessages;

 private:
  void Bump(int& counter) {
    std::lock_guard<std::mutex> lock(mu);
    ++counter;
    cv.notify_all();
  }
};

// Collects the messages written to one logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    // mutex_ belongs to base_sink, which holds it while calling sink_it_. That is why sink_it_
    // takes no lock itself.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The level of the first line holding text; -1 when there is none.
  int LevelOf(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      // levels_ runs parallel to lines_: sink_it_ appends to both under the same lock, so one
      // index serves both.
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(levels_[i]);
    }
    return -1;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the caller's buffer and must be copied. It is the bare
    // message without the logger's pattern, so searches cannot match a timestamp or level name.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    levels_.push_back(msg.level);
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<spdlog::level::level_enum> levels_;
};

inline comm::MsgLite DecodeWritten(const std::vector<uint8_t>& frame) {
  comm::MsgLite message;
  // EXPECT is used because ASSERT cannot return from a non-void function. A failed decode is
  // reported and the caller still gets a message object.
  EXPECT_EQ(0, DecodeFrame(&message, frame.data(), static_cast<int32_t>(frame.size())));
  return message;
}

inline std::vector<uint8_t> MakeFrame(const comm::MsgLite& message) {
  FrameBuffer buffer;
  EXPECT_EQ(0, EncodeFrame(buffer, &message));
  // Copies the bytes out before the local buffer is destroyed.
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length());
}

// The reason field is set even when it is 0, so a reply that lacks a reason has to be built by
// hand.
inline std::vector<uint8_t> ReplyFrame(uint32_t msgType, uint32_t serial, uint32_t subType,
                                       uint32_t reason, const std::string& data = "",
                                       const std::string& traceId = "TRACE") {
  comm::MsgLite reply;
  reply.mutable_header()->set_msgtype(msgType);
  reply.mutable_header()->set_serialnumber(serial);
  reply.mutable_header()->set_reason(reason);
  reply.mutable_header()->set_traceid(traceId);
  reply.mutable_body()->set_subtype(subType);
  reply.mutable_body()->set_data(data);
  return MakeFrame(reply);
}

}  // namespace testing_support
}  // namespace qv_transport_sdk
