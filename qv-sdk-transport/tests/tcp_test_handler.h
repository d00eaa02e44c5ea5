// A TcpEventHandler that records every report, for the TCP transport tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp/tcp_transport.h"

namespace qv_transport_sdk::testing {

struct TcpReport {
  enum class Kind { kConnected, kError, kClose, kFrame };
  Kind kind = Kind::kConnected;
  int code = 0;
  std::string text;  // error description, or the frame bytes
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

// The transport calls the overrides while a test thread queries the results, so each report is
// built as a local first and enters reports_ only through Add, under the mutex. The queries hand
// out copies, which stay valid while further reports arrive.
class RecordingHandler : public TcpEventHandler {
 public:
  using Reports = std::vector<TcpReport>;

  void onConnected(const char* local_ip, int local_port, const char* remote_ip, int remote_port) override {
    TcpReport r;
    r.kind = TcpReport::Kind::kConnected;
    r.local_ip = local_ip;
    r.local_port = local_port;
    r.remote_ip = remote_ip;
    r.remote_port = remote_port;
    Add(std::move(r));
  }
  void onError(int code, std::string& desc) override {
    TcpReport r;
    r.kind = TcpReport::Kind::kError;
    r.code = code;
    r.text = desc;
    Add(std::move(r));
  }
  void onClose(int code) override {
    TcpReport r;
    r.kind = TcpReport::Kind::kClose;
    r.code = code;
    Add(std::move(r));
  }
  void onMessageV2(std::vector<char>& frame) override {
    TcpReport r;
    r.kind = TcpReport::Kind::kFrame;
    r.text.assign(frame.begin(), frame.end());
    Add(std::move(r));
    // Called after Add has released the mutex, so the hook may itself query this handler without
    // deadlock. A test woken by the record can therefore run before the hook has finished.
    if (on_frame) on_frame(frame);
  }

  Reports Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t Count(TcpReport::Kind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(kind);
  }
  // Counts over the handler's whole life, not from the call on. To wait for a new report, take
  // Count first and pass that value plus one. False means the time ran out with fewer reports.
  bool WaitFor(TcpReport::Kind kind, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(kind) >= count; });
  }
  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : reports_) {
      if (r.kind == TcpReport::Kind::kFrame) out.push_back(r.text);
    }
    return out;
  }

  // Runs on the loop thread for each frame, after it was recorded.
  std::function<void(std::vector<char>&)> on_frame;

 private:
  // Recording and notifying under one lock means a waiter cannot miss a report between its check
  // and its sleep.
  void Add(TcpReport r) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  // The caller must hold mu_, which is not recursive; this is why WaitFor's predicate uses it
  // instead of Count.
  size_t CountLocked(TcpReport::Kind kind) const {
    size_t n = 0;
    for (const auto& r : reports_) n += r.kind == kind;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reports reports_;
};

}  // namespace qv_transport_sdk::testing
