// TcpTransport on a libevent loop of its own (thread "trans_tcp"). Connects,
// closes, timers, reads and handler calls run on the loop thread, reached
// through the task queue; a write with nothing queued ahead of it is handed
// to the (thread-safe) buffer event by the caller's thread itself.
//
// The loop wakes only for events: socket readiness, its timers, and a user
// event activated with every submitted task; there is no periodic pump.
// Back-pressure both ways: the handler can pause reading (ReadPaused /
// ResumeReading); a writer on another thread waits while the output buffer
// is above kOutputHighWaterBytes, until the peer has taken it down to
// kOutputLowWaterBytes (or kOutputRoomWaitMs pass: the write then fails).
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/tcp/tcp_transport.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/sync_queue.h"

struct event_base;
struct event;
struct bufferevent;

namespace qv_transport_sdk {

// What a bufferevent event means to the transport. The first flag set
// decides, in this order: end of stream, error, connected.
enum class TcpEventAction { kIgnore, kClose, kError, kConnected };
TcpEventAction ClassifyTcpEvent(short what);

class TcpTransportImpl : public TcpTransport {
 public:
  static constexpr int kAttemptTimeoutBaseMs = 3000;
  static constexpr int kAttemptTimeoutMaxMs = 10000;
  static constexpr int kConnectTimeoutDefaultMs = 30000;
  // Kept for callers that still name a pump period: the loop has no pump.
  static constexpr int kTaskPumpPeriodMs = 10;
  static constexpr size_t kOutputHighWaterBytes = 8u << 20;
  static constexpr size_t kOutputLowWaterBytes = 2u << 20;
  static constexpr int kOutputRoomWaitMs = 5000;

  TcpTransportImpl(const std::string& logger_name, const std::string& tag);
  // The same with a period of the former task pump, which is not used:
  // submitting a task wakes the loop by itself.
  TcpTransportImpl(const std::string& logger_name, const std::string& tag, int task_pump_period_ms);
  ~TcpTransportImpl() override;
  TcpTransportImpl(const TcpTransportImpl&) = delete;
  TcpTransportImpl& operator=(const TcpTransportImpl&) = delete;

  bool IsConnected() override;
  bool ConnectServer(std::list<ServerAddr>& servers) override;
  bool CloseConnection() override;
  int SendData(const char* data, int length) override;
  void RegisteredEvents(TcpEventHandler* handler) override;
  void SetConnectTimeOut(int ms) override;
  void ResumeReading() override;
  bool WriteBacklogged() override { return output_backlogged_.load(); }
  bool WaitForWriteRoom() override { return WaitForOutputRoom(); }

  // Attempt time-outs of a run: the first (3000 ms) and the cap of the
  // doubling (10000 ms). Tests scale the schedule down with them; call before
  // ConnectServer. Ignored unless 0 < base <= max.
  void SetAttemptTimeOuts(int base_ms, int max_ms);
  // Called on the loop thread as each attempt starts its connect (ip, port,
  // GetSystemTimeMs at the start, attempt time-out); for tests.
  using AttemptObserver = std::function<void(const std::string&, uint16_t, int64_t, int)>;
  void SetAttemptObserver(AttemptObserver observer);
  // False when the loop thread could not start: nothing will connect.
  bool LoopRunning() const { return loop_running_; }
  // The current connection id text ("%.4x "); for tests and log lines.
  std::string ConnectionId();
  // Drops every task from now on, as destruction does first; for tests of
  // callers that race a shutdown.
  void StopTaskQueue() { task_queue_.Stop(); }

 private:
  // Loop thread.
  void Init();
  void UnInit();
  void LoopMain();
  void PumpTasks();
  void ResumeOnLoop();
  // Waits (never on the loop thread) while the output buffer is backlogged;
  // false when it stayed so for kOutputRoomWaitMs.
  bool WaitForOutputRoom();
  void NoteOutputLength(bufferevent* bev);
  void OnWritten();
  void StartRun(std::list<ServerAddr> servers);
  void ConnectAttempt(const std::string& ip, uint16_t port);
  void RetryConnectServer();
  void OnRetry();
  void OnAttemptTimeout();
  void OnOverallTimeout();
  void OnEvent(short what);
  void OnRead();
  void OnConnected();
  void OnConnectError();
  void OnConnectClose();
  void ClearConnectTimer();
  void FreeBufferEvent();
  // Frees the current buffer event and installs next (may be null), under
  // buffer_event_mutex_ so that a caller's write sees one or the other.
  void ReplaceBufferEvent(bufferevent* next);
  // SendData's result for bev (null: no connection), with its log line.
  int WriteTo(bufferevent* bev, const char* data, int length);
  int WriteOnLoop(const char* data, int length);
  void CloseOnLoop();
  Json::Value ReportObject(const char* message, bool with_error, bool with_elapse) const;
  std::string RemoteText() const;

  // Queues fn and wakes the loop at once instead of waiting for the pump.
  template <typename F>
  auto Submit(F&& fn);
  void WakeLoop();

  static void wake_cb(int, short, void* arg);
  static void stop_cb(int, short, void* arg);
  static void retry_connect_cb(int, short, void* arg);
  static void connect_timeout_cb(int, short, void* arg);
  static void timeout_cb(int, short, void* arg);
  static void read_cb(bufferevent* bev, void* arg);
  static void write_cb(bufferevent* bev, void* arg);
  static void event_cb(bufferevent* bev, short what, void* arg);

  std::atomic<TcpEventHandler*> event_handler_{nullptr};
  std::list<ServerAddr> pending_servers_;
  std::list<ServerAddr> tried_servers_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<int32_t> attempt_counter_{0};
  std::mutex connection_id_mutex_;  // written by the loop, read by ConnectionId
  std::string connection_id_;
  event_base* event_base_ = nullptr;
  // Changed only by the loop thread, under buffer_event_mutex_; read by it
  // freely and by writers on other threads under the mutex. Lock order: this
  // mutex, then the buffer event's own lock (the loop thread never takes the
  // mutex inside a buffer event callback).
  std::mutex buffer_event_mutex_;
  bufferevent* buffer_event_ = nullptr;
  bool reading_stopped_ = false;  // the splitter refused the input of this connection
  bool reading_paused_ = false;   // the handler asked for a pause (loop thread)
  std::atomic<bool> output_backlogged_{false};
  std::mutex room_mutex_;
  std::condition_variable room_condition_;
  int64_t attempt_start_ms_ = 0;
  std::atomic<int> attempt_timeout_base_ms_{kAttemptTimeoutBaseMs};
  std::atomic<int> attempt_timeout_max_ms_{kAttemptTimeoutMaxMs};
  int attempt_timeout_ms_ = kAttemptTimeoutBaseMs;
  bool run_active_ = false;  // a connect run is under way
  AttemptObserver attempt_observer_;
  event* connect_timeout_event_ = nullptr;
  event* retry_timer_event_ = nullptr;
  std::atomic<int> connect_timeout_ms_{kConnectTimeoutDefaultMs};
  event* timeout_event_ = nullptr;
  std::shared_ptr<std::thread> loop_thread_;
  const qv_framework::LoggerRef logger_name_;  // held: no registry lookup per line
  std::string tag_;
  Json::Value connect_report_{Json::arrayValue};
  std::mutex start_mutex_;
  std::condition_variable start_condition_;
  bool loop_started_ = false;
  bool loop_running_ = false;  // set under start_mutex_ before the constructor returns
  event* wake_event_ = nullptr;  // user event: a task was queued
  event* stop_event_ = nullptr;  // user event: UnInit asks the loop to end
  std::atomic<int> tasks_in_flight_{0};  // submitted and not yet finished
  qv_framework::SyncQueue<std::function<void()>> task_queue_;
};

}  // namespace qv_transport_sdk
