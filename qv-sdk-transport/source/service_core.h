// The message core of one transport client: send and receive queues and
// their threads, serial numbers, request tracking with time-outs, routing of
// received messages to the registered modules, and the heartbeat watch.
//
// Threads: the send thread writes queued frames and runs the network
// manager's send tasks; the receive thread decodes and
// routes received frames, runs receive tasks and the periodic time-out and
// heartbeat checks. A request whose caller finds nothing queued ahead of it
// is written from the caller's own thread; its write failure is still
// reported on the send thread. No producer that must not block (the TCP
// loop thread, the timer thread) ever waits on a queue: received frames are
// bounded by back-pressure on the connection instead (RecvBacklog).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/locked_text.h"
#include "network_seam.h"
#include "qv_transport_sdk.h"
#include "recv_backlog.h"
#include "transport_codes.h"
#include "utils/log_budget.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/sync_queue.h"
#include "utils/task_message.h"

namespace comm {
class MsgLite;
}

namespace qv_transport_sdk {

// Milliseconds of the system clock; tests inject their own.
using MsClock = std::function<int64_t()>;
MsClock SystemMsClock();

constexpr int32_t kRequestTimeoutMs = 5000;
constexpr int32_t kLoginRequestTimeoutMs = 10000;  // requests of sub type 1
constexpr int32_t kHeartBeatNoReplyLimitMs = 5000;
constexpr int kRecvPopWaitMs = 200;
constexpr int64_t kScanIntervalMs = 200;
// Lines a second of each per-frame kind (received, sent, undecodable,
// unrouted) on each way; the rest are counted.
constexpr uint32_t kFrameLinesPerSecond = 200;
// The send thread writes the frames already queued behind the one it took in
// one write (one syscall instead of one each), up to these bounds.
constexpr size_t kSendBatchMaxFrames = 64;
constexpr size_t kSendBatchMaxBytes = 256 * 1024;
// A caller writes its request itself only when it comes at least this long
// after the previous one written so: a stream of requests goes through the
// send thread's batches instead of one system call each.
constexpr int64_t kCallerWriteGapNs = 20000;

// True when serial number a was issued before b, also across the wrap of the
// 32-bit counter.
inline bool SerialBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct PendingRequest {
  uint32_t msgType = 0;
  uint32_t subType = 0;
  int64_t startTime = 0;
  int32_t timeout = kRequestTimeoutMs;
  std::string traceId;
};

class ServiceCore;

// Pending requests by serial number.
class ClientCache {
 public:
  explicit ClientCache(ServiceCore* owner) : owner_(owner) {}

  void Insert(uint32_t serialNumber, PendingRequest entry);
  // Files every entry of one write under one lock (the receive thread takes
  // replies under the same lock); `entries` is left empty.
  void InsertAll(std::vector<std::pair<uint32_t, PendingRequest>>* entries);
  void Erase(uint32_t serialNumber);
  bool Take(uint32_t serialNumber, PendingRequest* out);
  // Removes every expired entry and reports those that a newer login has not
  // made stale. Reports run after the cache lock is released; once *stop is
  // set by a report (the client was released from inside it) nothing more is
  // touched.
  void CheckTimeout(uint32_t loginSerialNumber, uint32_t logoutSerialNumber, int64_t now,
                    const std::atomic<bool>* stop = nullptr);
  size_t Size() const;
  // The same without the lock, for a quick test on the send path.
  bool Empty() const { return count_.load(std::memory_order_relaxed) == 0; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, PendingRequest> pending_;
  std::atomic<size_t> count_{0};  // pending_.size(), written under mutex_
  ServiceCore* owner_;
};

// Watches heartbeat replies: reports once when a heartbeat written since the
// last reply stays unanswered for the no-reply limit.
class HeartBeatChecker {
 public:
  explicit HeartBeatChecker(MsClock clock);

  void SetNames(const std::string& loggerName, const std::string& tag);
  void SetEnable(bool enable);
  void SetTimeout(int milliseconds);
  void UpdateSendTime();
  void UpdateRecvTime();
  bool IsHeartBeatTimeout();

 private:
  MsClock clock_;
  LockedText loggerName_;
  LockedText tag_;
  std::atomic<int64_t> lastSendTime_{0};
  std::atomic<int64_t> lastRecvTime_{0};
  std::atomic<int> limitMs_{kHeartBeatNoReplyLimitMs};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> firstCheck_{true};
};

class ServiceCore {
 public:
  ServiceCore(std::string loggerName, std::string tag, MsClock clock = SystemMsClock());
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The network manager; set once before Init, not owned, must outlive UnInit.
  void SetNetwork(NetworkSeam* network) { network_ = network; }

  int Init();
  int UnInit();

  int SerializeSendMsg(uint32_t* serialNumber, const std::string& traceId, uint32_t msgType,
                       uint32_t subType, const char* data, uint32_t length, const char* router,
                       bool check, int64_t reserved, void* userdata, bool compress,
                       const char* destId, const char* targetIds);
  uint32_t GetNextSerialNumber();
  // Tests: the next serial number becomes value + 1 (0 skipped).
  void SeedSerialCounter(uint32_t value) { serialCounter_ = value; }
  void SetLoginSerialNumber(uint32_t serialNumber) { loginSerialNumber_ = serialNumber; }
  void SetLogoutSerialNumber(uint32_t serialNumber) { logoutSerialNumber_ = serialNumber; }
  uint32_t GetLoginSerialNumber() const { return loginSerialNumber_; }
  uint32_t GetLogoutSerialNumber() const { return logoutSerialNumber_; }
  void SetTag(const std::string& tag);
  std::string GetTag() const { return tag_.Get(); }

  int PostHeartBeat();
  void PostSendTask(std::function<void()> task);

  // Receive side. A received frame is queued without waiting; false when
  // the frames waiting for the receive thread have reached a high mark: the
  // caller (the TCP loop) stops reading until the network manager is asked
  // to resume (NetworkSeam::ResumeReading).
  bool onMessageRecvV2(std::vector<uint8_t> frame);
  // The same for a frame as the TCP splitter cut it: its bytes are moved out
  // of the vector, without a copy.
  bool onMessageRecvV2(std::vector<char>& frame);
  // Reading is paused until the receive thread has caught up.
  bool RecvPaused() const { return recvBacklog_.Paused(); }
  void onMessageRecv(const char* data, int length);
  void PostRecvTask(std::function<void()> task, uint32_t serialNumber);
  int RegisterRouteMessageModule(uint32_t msgType, RouteMessageCallback callback);
  void RouteMessageCallBack(uint32_t serialNumber, int code, const std::string& desc,
                            uint32_t msgType, uint32_t subType, const std::string& traceId,
                            const char* data, uint32_t length, int64_t extValue);
  void SetHeartBeatCheck(bool enable) { heartBeatChecker_.SetEnable(enable); }
  void SetHeartBeatTimeout(int milliseconds) { heartBeatChecker_.SetTimeout(milliseconds); }

  // Introspection for tests and diagnostics.
  size_t PendingCount() const { return clientCache_.Size(); }
  size_t UserdataCount() const;
  size_t RecvBacklogBytes() const { return recvBacklog_.Bytes(); }

 private:
  friend class ClientCache;
  using TaskPtr = std::shared_ptr<qv_framework::TaskMessage>;

  // Set when UnInit runs on the thread itself (a release from inside one of
  // its tasks): the thread then ends without touching the object again.
  struct ThreadExit {
    std::atomic<bool> selfReleased{false};
  };

  void SendMsgProcess(const ThreadExit& exit);
  // Adds to batch (holding one frame) the frames queued behind it, without
  // waiting. Returns the message that ended the batch (a task, or a frame
  // over the byte bound), to be handled next; null when none was taken.
  TaskPtr CollectBatch(std::vector<TaskPtr>* batch);
  // Files the pending entries, writes every frame of the batch at once and
  // reports the result to each message in order.
  void SendBatch(const std::vector<TaskPtr>& batch, int* heartBeatFailures,
                 const ThreadExit& exit);
  void ReportWrite(const TaskPtr& message, int result, int* heartBeatFailures);
  void RecvMsgProcess(const ThreadExit& exit);
  void HandleRecvMessage(const TaskPtr& message);
  void RunPeriodicWork(const std::atomic<bool>& stop);
  void RouteMessageProcess(const comm::MsgLite& message);
  void OnMessageTimeOut(uint32_t serialNumber, const PendingRequest& entry);
  void RunTask(const std::function<void()>& task, const char* threadName);
  // Whatever a handler of the network manager throws stays on the thread:
  // logged, and the thread goes on with its next message.
  void LogThreadException(const char* threadName, std::exception_ptr error);
  int WriteBytes(const char* data, size_t length, const std::string& traceId);

  // A thread never blocks on its own full queue: what it queues for itself
  // goes to a list that only it reads, handled before its next pop.
  // False when the queue is stopped and the message was dropped.
  // Requests from callers wait while the send queue is full; tasks and
  // heartbeats (posted by threads that must not block) never wait.
  bool PushSend(TaskPtr message, bool mayWait = false);
  bool PushRecv(TaskPtr message);
  bool PushFrame(TaskPtr message, size_t bytes);
  // Writes a request from the caller's thread when nothing is queued ahead
  // of it for the send thread. False when it must be queued instead.
  bool TryWriteFromCaller(const TaskPtr& message);
  void FilePending(const qv_framework::TaskMessage& message);
  // The entry a request waits in for its reply; false when none is filed
  // (no reply expected, or a heartbeat).
  bool MakePending(const qv_framework::TaskMessage& message, int64_t now, PendingRequest* entry);
  // Marks messages taken by the send thread as done (written, reported or run).
  void SendDone(size_t count) { sendQueued_.fetch_sub(count); }

  void StoreUserdata(uint32_t serialNumber, void* userdata);
  // Removes and returns the userdata: every delivery for a serial number is
  // its last one.
  void* TakeUserdata(uint32_t serialNumber);
  void DropUserdata(uint32_t serialNumber);

  std::string LoggerName() const { return loggerName_.name(); }

  qv_framework::SyncQueue<TaskPtr> sendQueue_;
  qv_framework::SyncQueue<TaskPtr> recvQueue_;
  mutable std::mutex userdataMutex_;
  std::map<uint32_t, void*> userdata_;
  std::atomic<size_t> userdataCount_{0};  // userdata_.size(), written under userdataMutex_
  std::shared_ptr<std::thread> sendThread_;
  std::shared_ptr<std::thread> recvThread_;
  std::shared_ptr<ThreadExit> sendExit_;
  std::shared_ptr<ThreadExit> recvExit_;
  std::array<std::atomic<RouteMessageCallback>, kRouteSlots> routes_{};
  std::atomic<uint32_t> serialCounter_{0};
  std::atomic<uint32_t> loginSerialNumber_{0};
  std::atomic<uint32_t> logoutSerialNumber_{0};
  ClientCache clientCache_;
  HeartBeatChecker heartBeatChecker_;
  NetworkSeam* network_ = nullptr;
  const qv_framework::LoggerRef loggerName_;
  LockedText tag_;
  MsClock clock_;

  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> sendThreadId_{};
  std::atomic<std::thread::id> recvThreadId_{};
  std::deque<TaskPtr> sendOwn_;  // send thread only
  // Messages the send thread took from its queue in one pop and has not
  // handled yet (send thread only; after sendOwn_): at most one batch, so
  // callers still wait at about the queue's capacity.
  std::deque<TaskPtr> sendTaken_;
  // Held by whoever writes frames (the send thread, or a caller writing its
  // own request), so that writes never interleave.
  std::mutex writeMutex_;
  // Messages queued for the send thread (its own list included) and not yet
  // done; a caller writes directly only while it is 0.
  std::atomic<int64_t> sendQueued_{0};
  std::atomic<int64_t> lastCallerWriteNs_{0};  // steady clock
  RecvBacklog recvBacklog_;
  qv_framework::LogBudget recvLines_{kFrameLinesPerSecond};  // per-frame lines of the receive path
  qv_framework::LogBudget sendLines_{kFrameLinesPerSecond};  // per-frame lines of the send path
  std::deque<TaskPtr> recvOwn_;  // receive thread only
  // Messages the receive thread took from its queue in one pop and has not
  // handled yet (receive thread only; after recvOwn_).
  std::deque<TaskPtr> recvTaken_;
  std::vector<char> batchBytes_;  // send thread only: the frames of one batch
  std::vector<std::pair<uint32_t, PendingRequest>> batchPending_;  // send thread only
  int64_t lastScanTime_ = 0;     // receive thread only
};

}  // namespace qv_transport_sdk
