#include "service_core.h"

#include <zlib.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "MsgLite.pb.h"
#include "common/log_text.h"
#include "common/mask.h"
#include "frame_codec.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/string_convert.h"
#include "utils/time_helper.h"

namespace qv_transport_sdk {

static_assert(kMsgTypeHeartBeat == qv_framework::kTaskMsgTypeHeartbeat &&
                  kMsgTypeTask == qv_framework::kTaskMsgTypeRunTask,
              "reserved queue kinds agree with the task message");

namespace {

// The three bytes of a heartbeat, in both directions.
constexpr uint8_t kHeartBeatFrame[] = {0x02, 0x00, 0x00};
constexpr uint32_t kHeartBeatFrameLength = sizeof kHeartBeatFrame;
// Traffic that is too frequent for the normal levels.
constexpr uint32_t kQuietMsgType = 16;
constexpr uint32_t kQuietSubType = 3;
constexpr uint32_t kNotifySerialNumber = 0;

bool IsQuiet(uint32_t msgType, uint32_t subType) {
  return msgType == kQuietMsgType && subType == kQuietSubType;
}

bool IsHeartBeatFrame(const uint8_t* data, size_t length) {
  return length == kHeartBeatFrameLength && data[0] == kHeartBeatFrame[0] &&
         data[1] == kHeartBeatFrame[1] && data[2] == kHeartBeatFrame[2];
}

bool Present(const char* text) { return text != nullptr && text[0] != '\0'; }

int QuietOr(uint32_t msgType, uint32_t subType, int level) {
  return IsQuiet(msgType, subType) ? qv_framework::kLogLevelVerbose : level;
}

// Frames above this size are decoded into a message of their own, so that
// the receive thread does not keep a large body's buffer between frames.
constexpr size_t kReusedDecodeMaxBytes = 64 * 1024;

// The message a receive thread decodes its frames into: its parts and
// buffers are reused from frame to frame instead of made and freed for each.
// Per thread, so that it outlives a client released from inside a route
// callback while that callback still reads the reply.
class RecvDecodeSlot {
 public:
  explicit RecvDecodeSlot(size_t frameBytes) {
    thread_local std::unique_ptr<comm::MsgLite> reused;
    if (frameBytes > kReusedDecodeMaxBytes) {
      own_ = std::make_unique<comm::MsgLite>();
      message_ = own_.get();
      return;
    }
    if (!reused) reused = std::make_unique<comm::MsgLite>();
    message_ = reused.get();
    message_->Clear();  // decoding merges into what the message holds
  }
  comm::MsgLite* get() const { return message_; }

 private:
  std::unique_ptr<comm::MsgLite> own_;
  comm::MsgLite* message_ = nullptr;
};

// The clock of the log budgets: steady, and never a test's injected clock
// (one that stands still would hold every line back).
int64_t BudgetNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A line logged once per frame: written within the budget of its kind, the
// rest only counted and summarised. Nothing is counted while the level is off.
#define SC_LOG_FRAME(budget, lvl, ...)                                                          \
  do {                                                                                          \
    const int sc_level_ = (lvl);                                                                \
    if (loggerName_.get()->should_log(static_cast<spdlog::level::level_enum>(sc_level_))) {     \
      uint64_t sc_suppressed_ = 0;                                                              \
      const bool sc_write_ = (budget).Take(BudgetNowMs(), &sc_suppressed_);                     \
      if (sc_suppressed_ > 0) {                                                                 \
        QV_LOG(loggerName_, sc_level_, "[{}]{} lines suppressed", tag_.Get(), sc_suppressed_); \
      }                                                                                         \
      if (sc_write_) QV_LOG(loggerName_, sc_level_, __VA_ARGS__);                               \
    }                                                                                           \
  } while (0)

MsClock SystemMsClock() {
  return [] { return static_cast<int64_t>(qv_framework::GetSystemTimeMs()); };
}

// ---------------------------------------------------------------- ClientCache

void ClientCache::Insert(uint32_t serialNumber, PendingRequest entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_[serialNumber] = std::move(entry);
  count_ = pending_.size();
}

void ClientCache::InsertAll(std::vector<std::pair<uint32_t, PendingRequest>>* entries) {
  if (entries->empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [serialNumber, entry] : *entries) pending_[serialNumber] = std::move(entry);
    count_ = pending_.size();
  }
  entries->clear();
}

void ClientCache::Erase(uint32_t serialNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(serialNumber);
  count_ = pending_.size();
}

bool ClientCache::Take(uint32_t serialNumber, PendingRequest* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(serialNumber);
  if (it == pending_.end()) return false;
  *out = std::move(it->second);
  pending_.erase(it);
  count_ = pending_.size();
  return true;
}

void ClientCache::CheckTimeout(uint32_t loginSerialNumber, uint32_t logoutSerialNumber,
                               int64_t now, const std::atomic<bool>* stop) {
  std::vector<std::pair<uint32_t, PendingRequest>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.startTime >= static_cast<int64_t>(it->second.timeout)) {
        expired.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    count_ = pending_.size();
  }
  // Reported without the lock: a callback may send, and the send thread files
  // entries under this lock.
  ServiceCore* const owner = owner_;  // `this` may be gone after a report
  for (auto& [serialNumber, entry] : expired) {
    if (stop != nullptr && *stop) return;
    const bool staleLogout =
        SerialBefore(serialNumber, loginSerialNumber) && serialNumber == logoutSerialNumber;
    if (loginSerialNumber != 0 && !staleLogout) {
      owner->OnMessageTimeOut(serialNumber, entry);
    } else {
      owner->DropUserdata(serialNumber);
    }
  }
}

size_t ClientCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// ----------------------------------------------------------- HeartBeatChecker

HeartBeatChecker::HeartBeatChecker(MsClock clock) : clock_(std::move(clock)) {}

void HeartBeatChecker::SetNames(const std::string& loggerName, const std::string& tag) {
  loggerName_.Set(loggerName);
  tag_.Set(tag);
}

void HeartBeatChecker::SetEnable(bool enable) {
  enabled_ = enable;
  firstCheck_ = true;
}

void HeartBeatChecker::SetTimeout(int milliseconds) { limitMs_ = milliseconds; }

void HeartBeatChecker::UpdateSendTime() { lastSendTime_ = clock_(); }

void HeartBeatChecker::UpdateRecvTime() { lastRecvTime_ = clock_(); }

bool HeartBeatChecker::IsHeartBeatTimeout() {
  if (!enabled_) return false;
  const int64_t now = clock_();
  if (firstCheck_.exchange(false)) {
    lastRecvTime_ = now;
    return false;
  }
  const int64_t lastRecv = lastRecvTime_;
  if (lastRecv >= lastSendTime_) return false;
  const int64_t elapsed = now - lastRecv;
  const int limit = limitMs_;
  if (elapsed < limit) return false;
  QV_LOG_ERROR(loggerName_.Get(), "[{}]heartbeat timeout. [{}]ms not recv heartbeat resp, timeout is {}ms.",
                tag_.Get(), elapsed, limit);
  enabled_ = false;
  return true;
}

// ---------------------------------------------------------------- ServiceCore

ServiceCore::ServiceCore(std::string loggerName, std::string tag, MsClock clock)
    : clientCache_(this),
      heartBeatChecker_(clock),
      loggerName_(std::move(loggerName)),
      tag_(tag),
      clock_(std::move(clock)) {
  for (auto& route : routes_) route.store(nullptr);
  heartBeatChecker_.SetNames(loggerName_, tag);
}

ServiceCore::~ServiceCore() { UnInit(); }

void ServiceCore::SetTag(const std::string& tag) {
  tag_.Set(tag);
  heartBeatChecker_.SetNames(loggerName_, tag);
}

int ServiceCore::Init() {
  QV_LOG_VERBOSE(loggerName_, "[{}]ServerCore::Init Start", tag_.Get());
  if (running_.exchange(true)) return TRANSPORT_OK;  // already started
  lastScanTime_ = clock_();  // before the thread exists: it owns the value from then on
  sendQueued_ = 0;
  sendQueue_.Start();
  sendExit_ = std::make_shared<ThreadExit>();
  sendThread_ = std::make_shared<std::thread>([this, exit = sendExit_] { SendMsgProcess(*exit); });
  recvQueue_.Start();
  recvBacklog_.Reset();
  recvExit_ = std::make_shared<ThreadExit>();
  recvThread_ = std::make_shared<std::thread>([this, exit = recvExit_] { RecvMsgProcess(*exit); });
  QV_LOG_VERBOSE(loggerName_, "[{}]ServiceCore::Init Success", tag_.Get());
  return TRANSPORT_OK;
}

int ServiceCore::UnInit() {
  if (!sendThread_ && !recvThread_) return TRANSPORT_OK;  // not started, or already stopped
  QV_LOG_DEBUG(loggerName_, "[{}]ServiceCore::UnInit Start", tag_.Get());
  running_ = false;
  // Both queues stop before either thread is joined: a thread blocked on
  // the other's queue (or on a lock held by a producer blocked there) is
  // released first, so no join waits on a queue nobody drains.
  sendQueue_.Stop();
  recvQueue_.Stop();
  auto stopThread = [this](std::shared_ptr<std::thread>& thread,
                           const std::shared_ptr<ThreadExit>& exit, const char* name) {
    if (!thread) return;
    if (!thread->joinable()) {
      thread.reset();
      return;
    }
    if (thread->get_id() != std::this_thread::get_id()) {
      QV_LOG_INFO(loggerName_, "[{}]Waiting for the {} Thread End...", tag_.Get(), name);
      thread->join();
    } else {
      // Released from inside one of our own callbacks: the thread ends by
      // itself once it returns; it cannot join itself.
      QV_LOG_ERROR(loggerName_, "[{}]{} Thread Not Join, The Same Thread", tag_.Get(), name);
      exit->selfReleased = true;
      thread->detach();
    }
    thread.reset();
  };
  stopThread(sendThread_, sendExit_, "SendMsg");
  stopThread(recvThread_, recvExit_, "RecvMsg");
  for (LogBudget* budget : {&recvLines_, &sendLines_}) {
    if (const uint64_t suppressed = budget->TakeAllSuppressed()) {
      QV_LOG_INFO(loggerName_, "[{}]{} lines suppressed", tag_.Get(), suppressed);
    }
  }
  QV_LOG_DEBUG(loggerName_, "[{}]ServiceCore::UnInit Success", tag_.Get());
  return TRANSPORT_OK;
}

uint32_t ServiceCore::GetNextSerialNumber() {
  // 0 is never handed out: it asks for a new number and marks server pushes.
  uint32_t serial = serialCounter_.fetch_add(1) + 1;
  while (serial == kNotifySerialNumber) serial = serialCounter_.fetch_add(1) + 1;
  return serial;
}

size_t ServiceCore::UserdataCount() const {
  std::lock_guard<std::mutex> lock(userdataMutex_);
  return userdata_.size();
}

void ServiceCore::StoreUserdata(uint32_t serialNumber, void* userdata) {
  // Requests without userdata, while none is held, touch neither lock nor map.
  if (userdata == nullptr && userdataCount_.load() == 0) return;
  std::lock_guard<std::mutex> lock(userdataMutex_);
  if (userdata == nullptr) {
    userdata_.erase(serialNumber);
  } else {
    userdata_[serialNumber] = userdata;
  }
  userdataCount_.store(userdata_.size());
}

void* ServiceCore::TakeUserdata(uint32_t serialNumber) {
  // A reply always comes after its request stored its userdata, so a count
  // of 0 means there is none for it.
  if (userdataCount_.load() == 0) return nullptr;
  std::lock_guard<std::mutex> lock(userdataMutex_);
  auto it = userdata_.find(serialNumber);
  if (it == userdata_.end()) return nullptr;
  void* userdata = it->second;
  userdata_.erase(it);
  userdataCount_.store(userdata_.size());
  return userdata;
}

void ServiceCore::DropUserdata(uint32_t serialNumber) {
  if (userdataCount_.load() == 0) return;
  std::lock_guard<std::mutex> lock(userdataMutex_);
  userdata_.erase(serialNumber);
  userdataCount_.store(userdata_.size());
}

int ServiceCore::SerializeSendMsg(uint32_t* serialNumber, const std::string& traceId,
                                  uint32_t msgType, uint32_t subType, const char* data,
                                  uint32_t length, const char* router, bool check,
                                  int64_t /*reserved*/, void* userdata, bool compress,
                                  const char* destId, const char* targetIds) {
  if (serialNumber == nullptr || (data == nullptr && length != 0) || msgType == kMsgTypeHeartBeat ||
      msgType == kMsgTypeTask) {
    // 998 and 999 steer the queue threads; a frame must never carry them.
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(msg_type:{}, sub_type:{}, length:{}) Failed, Invalid Params",
                  tag_.Get(), traceId, msgType, subType, length);
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  if (network_ == nullptr || !network_->IsConnected()) {
    QV_LOG_ERROR(loggerName_, "[{}]SerializeSendMsg(serial_number:{}, msg_type:{}, sub_type:{}, data:{}) Failed, Not Network Tcp Connected",
                  tag_.Get(), *serialNumber, msgType, subType, MaskBytes(data, length));
    return TRANSPORT_ERR_NOT_CONNECTED;
  }
  if (msgType != kMsgTypeTransportSdk && network_->GetLoginStatus() != LOGIN_STATUS_SUCCESS) {
    QV_LOG_ERROR(loggerName_, "[{}]SerializeSendMsg(serial_number:{}, msg_type:{}, sub_type:{}, data:{})Failed, User Not Login Success",
                  tag_.Get(), *serialNumber, msgType, subType, MaskBytes(data, length));
    return TRANSPORT_ERR_NOT_LOGIN;
  }
  if (*serialNumber == 0) *serialNumber = GetNextSerialNumber();
  const uint32_t serial = *serialNumber;

  comm::MsgLite message;
  comm::Header* header = message.mutable_header();
  header->set_msgtype(msgType);
  header->set_serialnumber(serial);
  if (Present(router)) header->set_protorouter(router);
  header->set_traceid(traceId);
  if (Present(destId)) header->set_protodestid(destId);
  comm::Body* body = message.mutable_body();
  body->set_subtype(subType);
  if (Present(targetIds)) body->set_targetids(targetIds);

  if (!compress) {
    body->set_data(data, length);
  } else {
    uLongf packedLength = compressBound(length);
    std::string packed(packedLength, '\0');
    const int z = ::compress(reinterpret_cast<Bytef*>(&packed[0]), &packedLength,
                           reinterpret_cast<const Bytef*>(data), length);
    if (z != Z_OK) {
      QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) Failed, Compress Error {}",
                    tag_.Get(), traceId, serial, z);
      return TRANSPORT_ERR_ENCODE;
    }
    packed.resize(packedLength);
    header->set_compressed(1);
    QV_LOG_VERBOSE(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) GzipCompress length = {}, gz_len = {}",
                    tag_.Get(), traceId, serial, length, packedLength);
    body->set_data(std::move(packed));
  }

  FrameBuffer frame;
  if (EncodeFrame(frame, &message) != kFrameOk) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) Failed,Protobuf Encode Error",
                  tag_.Get(), traceId, serial);
    return TRANSPORT_ERR_ENCODE;
  }
  StoreUserdata(serial, userdata);
  auto task = std::make_shared<qv_framework::TaskMessage>();
  auto bytes = frame.Release();
  task->AttachBuffer(bytes.first, bytes.second);
  task->serialNumber = serial;
  task->msgType = msgType;
  task->subType = subType;
  task->check = check;
  task->traceId = traceId;
  if (TryWriteFromCaller(task)) {
    QV_LOG(loggerName_, QuietOr(msgType, subType, qv_framework::kLogLevelDebug),
           "[{}][{}]SerializeSendMsg(serial_number:{}, msg_type:{}-{},  router:{}, check:{})",
           tag_.Get(), traceId, serial, msgType, subType, router ? router : "", check);
    return TRANSPORT_OK;
  }
  if (!PushSend(std::move(task), true)) {
    // The send thread is gone: report it rather than drop the request unseen.
    DropUserdata(serial);
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) Failed, Send Queue Stopped",
                 tag_.Get(), traceId, serial);
    return TRANSPORT_ERR_SEND;
  }

  QV_LOG(loggerName_, QuietOr(msgType, subType, qv_framework::kLogLevelDebug),
          "[{}][{}]SerializeSendMsg(serial_number:{}, msg_type:{}-{},  router:{}, check:{})",
          tag_.Get(), traceId, serial, msgType, subType, router ? router : "", check);
  return TRANSPORT_OK;
}

int ServiceCore::PostHeartBeat() {
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->msgType = kMsgTypeHeartBeat;
  task->SetBuffer(kHeartBeatFrame, kHeartBeatFrameLength);
  task->traceId = qv_framework::CreateTraceId();
  PushSend(std::move(task));
  return TRANSPORT_OK;
}

void ServiceCore::PostSendTask(std::function<void()> callable) {
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->msgType = kMsgTypeTask;
  task->task = std::move(callable);
  task->traceId = qv_framework::CreateTraceId();
  PushSend(std::move(task));
}

bool ServiceCore::onMessageRecvV2(std::vector<uint8_t> frame) {
  const size_t bytes = frame.size();
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->SetFrame(std::move(frame));
  return PushFrame(std::move(task), bytes);
}

bool ServiceCore::onMessageRecvV2(std::vector<char>& frame) {
  const size_t bytes = frame.size();
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->SetFrame(std::move(frame));
  return PushFrame(std::move(task), bytes);
}

void ServiceCore::onMessageRecv(const char* data, int length) {
  QV_LOG_VERBOSE(loggerName_, "[{}]ServiceCore::onMessageRecv,len={}", tag_.Get(), length);
  if (data == nullptr || length <= 0) return;
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->SetBuffer(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
  PushFrame(std::move(task), static_cast<size_t>(length));
}

void ServiceCore::PostRecvTask(std::function<void()> callable, uint32_t serialNumber) {
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->msgType = kMsgTypeTask;
  task->serialNumber = serialNumber;
  task->task = std::move(callable);
  PushRecv(std::move(task));
}

bool ServiceCore::PushSend(TaskPtr message, bool mayWait) {
  // Counted before it is queued: a caller must not write past it.
  sendQueued_.fetch_add(1);
  bool queued;
  if (std::this_thread::get_id() == sendThreadId_.load()) {
    queued = running_;
    if (queued) sendOwn_.push_back(std::move(message));
  } else if (mayWait) {
    queued = sendQueue_.Push(std::move(message));
  } else {
    queued = sendQueue_.PushNoWait(std::move(message));
  }
  if (!queued) SendDone(1);
  return queued;
}

bool ServiceCore::PushRecv(TaskPtr message) {
  if (std::this_thread::get_id() == recvThreadId_.load()) {
    if (!running_) return false;
    recvOwn_.push_back(std::move(message));
    return true;
  }
  // Tasks come from threads that must not block (the TCP loop, the timer
  // thread, the send thread); they are few, so the queue may hold them past
  // its capacity.
  return recvQueue_.PushNoWait(std::move(message));
}

bool ServiceCore::PushFrame(TaskPtr message, size_t bytes) {
  const bool keepReading = recvBacklog_.Add(bytes);
  if (!recvQueue_.PushNoWait(std::move(message))) {
    recvBacklog_.Remove(bytes);  // stopped: dropped, and nothing waits for it
    return true;
  }
  return keepReading;
}

bool ServiceCore::MakePending(const qv_framework::TaskMessage& message, int64_t now, PendingRequest* entry) {
  if (!message.check || message.msgType == kMsgTypeHeartBeat) return false;
  entry->msgType = message.msgType;
  entry->subType = message.subType;
  entry->startTime = now;
  entry->timeout = message.subType == kSubTypeLogin ? kLoginRequestTimeoutMs : kRequestTimeoutMs;
  entry->traceId = message.traceId;
  return true;
}

void ServiceCore::FilePending(const qv_framework::TaskMessage& message) {
  PendingRequest entry;
  if (MakePending(message, clock_(), &entry)) clientCache_.Insert(message.serialNumber, std::move(entry));
}

bool ServiceCore::TryWriteFromCaller(const TaskPtr& message) {
  if (!running_ || std::this_thread::get_id() == sendThreadId_.load()) return false;
  // A module answering from its route callback while more frames wait: the
  // requests are pipelined, and the send thread writes them in batches (one
  // system call for many) instead of one each from here.
  if (std::this_thread::get_id() == recvThreadId_.load() &&
      (!recvTaken_.empty() || !recvOwn_.empty() || recvQueue_.Size() > 0)) {
    return false;
  }
  // Only a request with nothing in flight ahead of it: requests that follow
  // each other closely (a pipeline, a burst) are batched by the send thread.
  if (!clientCache_.Empty()) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - lastCallerWriteNs_.load(std::memory_order_relaxed) < kCallerWriteGapNs) return false;
  std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
  // Busy writer, or anything queued ahead: the send thread keeps the order.
  if (!writing.owns_lock() || sendQueued_.load() != 0) return false;
  lastCallerWriteNs_.store(now, std::memory_order_relaxed);
  if (network_ == nullptr || network_->WriteBacklogged()) return false;
  FilePending(*message);  // before the write: the reply may come first
  const int result = WriteBytes(reinterpret_cast<const char*>(message->buffer.get()), message->length,
                                message->traceId);
  writing.unlock();
  if (result == TRANSPORT_OK) {
    if (!message->check) DropUserdata(message->serialNumber);
    SC_LOG_FRAME(sendLines_, QuietOr(message->msgType, message->subType, qv_framework::kLogLevelInfo),
                 "[{}][{}]=>Send Request [serial_number:{}|msgType:{}-{},Len={}]", tag_.Get(),
                 message->traceId, message->serialNumber, message->msgType, message->subType,
                 message->length);
    return true;
  }
  // A failed write is reported where every write failure is: on the send
  // thread, in its order with what follows.
  clientCache_.Erase(message->serialNumber);
  PostSendTask([this, message, result] {
    int noHeartBeat = 0;
    ReportWrite(message, result, &noHeartBeat);
  });
  return true;
}

void ServiceCore::RunTask(const std::function<void()>& task, const char* threadName) {
  if (!task) return;
  try {
    task();
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}]{} task failed: {}", tag_.Get(), threadName, e.what());
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}]{} task failed", tag_.Get(), threadName);
  }
}

void ServiceCore::LogThreadException(const char* threadName, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}]{} Thread handler failed: {}", tag_.Get(), threadName, e.what());
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}]{} Thread handler failed", tag_.Get(), threadName);
  }
}

// ---------------------------------------------------------------- send thread

void ServiceCore::SendMsgProcess(const ThreadExit& exit) {
  sendThreadId_ = std::this_thread::get_id();
  QV_LOG_INFO(loggerName_, "[{}]SendMsg Thread Start", tag_.Get());
  int heartBeatFailures = 0;
  TaskPtr next;  // the message that ended the previous batch
  std::vector<TaskPtr> batch;
  batch.reserve(kSendBatchMaxFrames);
  while (true) {
    TaskPtr message;
    if (next && running_) {
      message = std::move(next);
    } else if (!sendOwn_.empty() && running_) {
      message = std::move(sendOwn_.front());
      sendOwn_.pop_front();
    } else if (!sendTaken_.empty() && running_) {
      message = std::move(sendTaken_.front());
      sendTaken_.pop_front();
    } else if (next || sendQueue_.PopAllWaiting(sendTaken_, kSendBatchMaxFrames) != qv_framework::kPopOk || !running_) {
      QV_LOG_INFO(loggerName_, "[{}]Send Thread recv Quit Signal...", tag_.Get());
      break;
    } else {
      message = std::move(sendTaken_.front());
      sendTaken_.pop_front();
    }
    if (message) {
      try {
        if (message->msgType == kMsgTypeTask) {
          RunTask(message->task, "SendMsg");
          if (exit.selfReleased) return;  // released from inside the task: the object is gone
          SendDone(1);
        } else {
          batch.clear();
          batch.push_back(std::move(message));
          next = CollectBatch(&batch);
          SendBatch(batch, &heartBeatFailures, exit);
        }
      } catch (...) {
        if (exit.selfReleased) return;
        LogThreadException("SendMsg", std::current_exception());
      }
    }
    if (exit.selfReleased) return;
  }
  next.reset();
  sendOwn_.clear();
  sendTaken_.clear();
  QV_LOG_INFO(loggerName_, "[{}]SendMsg Thread Stop", tag_.Get());
}

ServiceCore::TaskPtr ServiceCore::CollectBatch(std::vector<TaskPtr>* batch) {
  size_t bytes = batch->front()->length;
  while (batch->size() < kSendBatchMaxFrames) {
    TaskPtr message;
    if (!sendOwn_.empty()) {
      message = std::move(sendOwn_.front());
      sendOwn_.pop_front();
    } else if (!sendTaken_.empty() || sendQueue_.TryPopAll(sendTaken_, kSendBatchMaxFrames) == qv_framework::kPopOk) {
      // What came while the previous frames were written, all in one pop.
      message = std::move(sendTaken_.front());
      sendTaken_.pop_front();
    } else {
      break;  // nothing more queued, or stopped
    }
    if (!message) continue;
    // A task runs after the frames before it have been written.
    if (message->msgType == kMsgTypeTask || bytes + message->length > kSendBatchMaxBytes) {
      return message;
    }
    bytes += message->length;
    batch->push_back(std::move(message));
  }
  return nullptr;
}

int ServiceCore::WriteBytes(const char* data, size_t length, const std::string& traceId) {
  if (network_ == nullptr) return TRANSPORT_ERR_NOT_CONNECTED;
  if (length > static_cast<size_t>(INT32_MAX)) return TRANSPORT_ERR_SEND;
  try {
    return network_->SendData(data, static_cast<int>(length));
  } catch (const std::future_error& e) {
    // The write was queued on a loop that stopped before running it.
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData dropped: {}", tag_.Get(), traceId, e.what());
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData failed: {}", tag_.Get(), traceId, e.what());
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData failed", tag_.Get(), traceId);
  }
  return TRANSPORT_ERR_SEND;
}

void ServiceCore::SendBatch(const std::vector<TaskPtr>& batch, int* heartBeatFailures,
                            const ThreadExit& exit) {
  // Room first, then the deadlines: a request's time-out starts when its
  // frame goes to the connection, not while it waits behind a slow peer.
  const bool room = network_ == nullptr || network_->WaitForWriteRoom();
  std::unique_lock<std::mutex> writing(writeMutex_);
  // Filed before the write: a reply may arrive before SendData returns.
  const int64_t now = clock_();
  for (const TaskPtr& message : batch) {
    PendingRequest entry;
    if (MakePending(*message, now, &entry)) batchPending_.emplace_back(message->serialNumber, std::move(entry));
  }
  clientCache_.InsertAll(&batchPending_);

  int result;
  const TaskPtr& first = batch.front();
  if (!room) {
    result = TRANSPORT_ERR_SEND;
  } else if (batch.size() == 1) {
    result = WriteBytes(reinterpret_cast<const char*>(first->buffer.get()), first->length,
                        first->traceId);
  } else {
    batchBytes_.clear();
    for (const TaskPtr& message : batch) {
      const char* bytes = reinterpret_cast<const char*>(message->buffer.get());
      batchBytes_.insert(batchBytes_.end(), bytes, bytes + message->length);
    }
    result = WriteBytes(batchBytes_.data(), batchBytes_.size(), first->traceId);
  }
  SendDone(batch.size());
  writing.unlock();

  // Every message of the batch hears the one result, in queue order, even
  // when the report of an earlier one throws.
  for (const TaskPtr& message : batch) {
    try {
      ReportWrite(message, result, heartBeatFailures);
    } catch (...) {
      if (exit.selfReleased) return;
      LogThreadException("SendMsg", std::current_exception());
    }
    if (exit.selfReleased) return;  // released from inside a report
  }
}

void ServiceCore::ReportWrite(const TaskPtr& message, int result, int* heartBeatFailures) {
  const bool heartBeat = message->msgType == kMsgTypeHeartBeat;
  const uint32_t serial = message->serialNumber;
  if (heartBeat) {
    if (result == TRANSPORT_OK) {
      heartBeatChecker_.UpdateSendTime();
      *heartBeatFailures = 0;
    } else {
      ++*heartBeatFailures;
    }
  }

  if (result != TRANSPORT_OK) {
    clientCache_.Erase(serial);
    QV_LOG_ERROR(loggerName_, "[{}][{}][serial_number:{}] = > Send Request Failed, Network Error",
                  tag_.Get(), message->traceId, serial);
    if (heartBeat) {
      if (network_ != nullptr) network_->onRecvHeartBeatSendErrorNotify(*heartBeatFailures);
    } else {
      RouteMessageCallBack(serial, TRANSPORT_ERR_SEND, std::string(), message->msgType,
                           message->subType, message->traceId, nullptr, 0, 0);
    }
    return;
  }
  if (heartBeat) return;
  if (!message->check) DropUserdata(serial);  // no reply will be matched with it
  SC_LOG_FRAME(sendLines_, QuietOr(message->msgType, message->subType, qv_framework::kLogLevelInfo),
               "[{}][{}]=>Send Request [serial_number:{}|msgType:{}-{},Len={}]", tag_.Get(),
               message->traceId, serial, message->msgType, message->subType, message->length);
}

// ------------------------------------------------------------- receive thread

void ServiceCore::RecvMsgProcess(const ThreadExit& exit) {
  recvThreadId_ = std::this_thread::get_id();
  QV_LOG_INFO(loggerName_, "[{}]RecvMsg Thread Start", tag_.Get());
  while (true) {
    TaskPtr message;
    if (!recvOwn_.empty() && running_) {
      message = std::move(recvOwn_.front());
      recvOwn_.pop_front();
    } else if (!recvTaken_.empty() && running_) {
      message = std::move(recvTaken_.front());
      recvTaken_.pop_front();
    } else {
      // Frames that came together are taken together: one lock for the
      // burst, not one per frame against the loop thread that queues them.
      const int popped = recvQueue_.PopAll(recvTaken_, kRecvPopWaitMs);
      if (popped == qv_framework::kPopStopped || !running_) {
        QV_LOG_INFO(loggerName_, "[{}]RecvMsg Thread recv Quit Signal...", tag_.Get());
        break;
      }
      if (popped == qv_framework::kPopOk) {
        message = std::move(recvTaken_.front());
        recvTaken_.pop_front();
      }
    }
    try {
      if (message && message->msgType != kMsgTypeTask && recvBacklog_.Remove(message->FrameSize() + message->length) &&
          network_ != nullptr) {
        network_->ResumeReading();
      }
      if (message) HandleRecvMessage(message);
      if (exit.selfReleased) return;
      RunPeriodicWork(exit.selfReleased);
    } catch (...) {
      if (exit.selfReleased) return;
      LogThreadException("RecvMsg", std::current_exception());
    }
    if (exit.selfReleased) return;
  }
  recvOwn_.clear();
  recvTaken_.clear();
  QV_LOG_INFO(loggerName_, "[{}]RecvMsg Thread Stop.", tag_.Get());
}

void ServiceCore::HandleRecvMessage(const TaskPtr& message) {
  if (message->msgType == kMsgTypeTask) {
    RunTask(message->task, "RecvMsg");
    return;
  }
  const uint8_t* bytes = message->FrameSize() == 0 ? message->buffer.get() : message->FrameData();
  const size_t size = message->FrameSize() == 0 ? message->length : message->FrameSize();
  if (bytes == nullptr || size == 0) return;

  if (IsHeartBeatFrame(bytes, size)) {
    heartBeatChecker_.UpdateRecvTime();
    if (network_ != nullptr) network_->onRecvHeartBeatResp();
    return;
  }

  const RecvDecodeSlot slot(size);
  comm::MsgLite& decoded = *slot.get();
  if (size > static_cast<size_t>(INT32_MAX) ||
      DecodeFrame(&decoded, bytes, static_cast<int32_t>(size)) != kFrameOk) {
    // Frame bytes may hold credentials: size only.
    SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError, "[{}]RecvMsg[{}] Thread Decode Failed", tag_.Get(),
                 MaskBytes(bytes, size));
    return;
  }
  const comm::Header& header = decoded.header();
  const uint32_t serial = header.serialnumber();
  // The server's trace id goes into log lines only escaped and bounded.
  const std::string& traceId = header.traceid();
  SC_LOG_FRAME(recvLines_, QuietOr(header.msgtype(), decoded.body().subtype(), qv_framework::kLogLevelInfo),
               "[{}][{}]<=Recv {} [serialNumber:{}|msgType:{}-{}|reason:{}]", tag_.Get(), PeerText(traceId),
               serial != kNotifySerialNumber ? "Response" : "Notify", serial, header.msgtype(),
               decoded.body().subtype(), header.reason());

  if (serial != kNotifySerialNumber && message->matchPending) {
    PendingRequest entry;
    if (!clientCache_.Take(serial, &entry)) {
      SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError,
                   "[{}][{}]RecvMsg Thread Response Not Found Client Cache, MayBe TimeOut", tag_.Get(),
                   PeerText(traceId));
      return;
    }
    QV_LOG_VERBOSE(loggerName_, "[{}][{}]RecvMsg Thread Response Delete Client Cache Success",
                    tag_.Get(), PeerText(traceId));
    const uint32_t login = loginSerialNumber_;
    if (login != 0 && SerialBefore(serial, login) && serial == logoutSerialNumber_) {
      QV_LOG_INFO(loggerName_, "[{}][{}]RecvMsg Thread Recv msg serialnum:{}, min serialnum:{}",
                   tag_.Get(), PeerText(traceId), serial, login);
      DropUserdata(serial);
      return;
    }
  }
  RouteMessageProcess(decoded);
}

void ServiceCore::RunPeriodicWork(const std::atomic<bool>& stop) {
  const int64_t now = clock_();
  if (now - lastScanTime_ <= kScanIntervalMs) return;
  lastScanTime_ = now;
  // The summaries of a flood that has stopped, which no later line carries.
  for (LogBudget* budget : {&recvLines_, &sendLines_}) {
    if (const uint64_t suppressed = budget->TakeSuppressed(BudgetNowMs())) {
      QV_LOG_INFO(loggerName_, "[{}]{} lines suppressed", tag_.Get(), suppressed);
    }
  }
  const uint32_t login = loginSerialNumber_;
  clientCache_.CheckTimeout(login, logoutSerialNumber_, now, &stop);
  if (stop) return;
  if (loginSerialNumber_ != 0 && heartBeatChecker_.IsHeartBeatTimeout() && network_ != nullptr) {
    network_->onRecvHeartBeatTimeOutNotify();
  }
}

void ServiceCore::RouteMessageProcess(const comm::MsgLite& message) {
  const comm::Header& header = message.header();
  const comm::Body& body = message.body();
  if (header.msgtype() == 0) {
    SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError, "[{}][{}]Server Internal Error, Msglite Not Set MsgType",
                 tag_.Get(), PeerText(header.traceid()));
    if (header.serialnumber() != kNotifySerialNumber) DropUserdata(header.serialnumber());
    return;
  }
  const int code = header.reason() == kServerReasonOk ? TRANSPORT_OK
                                                       : static_cast<int>(header.reason());
  QV_LOG_VERBOSE(loggerName_, "[{}][{}], callback {}|serialNumber:{}|msgType:{}-{}|reason:{}->{}",
                  tag_.Get(), PeerText(header.traceid()),
                  header.serialnumber() == kNotifySerialNumber ? "notify" : "resp",
                  header.serialnumber(), header.msgtype(), body.subtype(), header.reason(), code);
  RouteMessageCallBack(header.serialnumber(), code, std::string(), header.msgtype(), body.subtype(),
                       header.traceid(), body.data().data(), static_cast<uint32_t>(body.data().size()),
                       body.extvalue());
}

void ServiceCore::RouteMessageCallBack(uint32_t serialNumber, int code, const std::string& desc,
                                       uint32_t msgType, uint32_t subType,
                                       const std::string& traceId, const char* data,
                                       uint32_t length, int64_t extValue) {
  TransportResponse response;
  response.extValue = extValue;
  response.serialNumber = serialNumber;
  response.code = code;
  response.msgType = msgType;
  response.subType = subType;
  response.data = data;
  response.length = length;
  response.traceId = traceId.c_str();
  response.desc = desc.c_str();

  void* userdata = serialNumber == kNotifySerialNumber ? nullptr : TakeUserdata(serialNumber);
  try {
    if (msgType == kMsgTypeTransportSdk || msgType == kMsgTypeTransportNotify) {
      if (network_ != nullptr) network_->onRecvTransportSDKMsg(&response);
      return;
    }
    const RouteMessageCallback callback =
        msgType <= kMaxRouteMsgType ? routes_[msgType].load() : nullptr;
    if (callback == nullptr) {
      SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError,
                   "[{}][{}]: Not Found MsgType {} Register, Internal Exception", tag_.Get(), PeerText(traceId),
                   msgType);
      return;
    }
    response.userdata = userdata;
    callback(&response);
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]route callback of MsgType {} failed: {}", tag_.Get(), PeerText(traceId),
                  msgType, e.what());
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]route callback of MsgType {} failed", tag_.Get(), PeerText(traceId),
                  msgType);
  }
}

int ServiceCore::RegisterRouteMessageModule(uint32_t msgType, RouteMessageCallback callback) {
  if (msgType > kMaxRouteMsgType) {
    QV_LOG_ERROR(loggerName_, "[{}]RegisterRouteMessageModule(type:{}, cb:{}) Failed, Invalid Params",
                  tag_.Get(), msgType, reinterpret_cast<void*>(callback));
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  routes_[msgType].store(callback);
  if (callback != nullptr) {
    QV_LOG_VERBOSE(loggerName_, "[{}]RegisterRouteMessageModule: MsgType:{} Register Success",
                    tag_.Get(), msgType);
  } else {
    QV_LOG_VERBOSE(loggerName_, "[{}]RegisterRouteMessageModule: MsgType:{} UnRegister Success",
                    tag_.Get(), msgType);
  }
  return TRANSPORT_OK;
}

void ServiceCore::OnMessageTimeOut(uint32_t serialNumber, const PendingRequest& entry) {
  const std::string desc = "traceid:" + entry.traceId;
  QV_LOG_ERROR(loggerName_, "[{}][{}]OnMessageTimeOut[serialNumber:{}|msgType:{}-{}|reason:{}|desc:{} message timeout]",
                tag_.Get(), entry.traceId, serialNumber, entry.msgType, entry.subType,
                TRANSPORT_ERR_TIMEOUT, desc);
  RouteMessageCallBack(serialNumber, TRANSPORT_ERR_TIMEOUT, desc, entry.msgType, entry.subType,
                       entry.traceId, nullptr, 0, 0);
}

}  // namespace qv_transport_sdk
