// The service core's send path: serialising, the send thread and its batches,
// writes from a caller's thread, and the requests that wait for a reply.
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
#include "service_core_internal.h"

namespace qv_transport_sdk {

namespace {

// Null and empty text are treated alike, so the optional header and body fields stay unset in both
// cases.
bool Present(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

// ---------------------------------------------------------------- ClientCache

void ClientCache::Insert(uint32_t serialNumber, PendingRequest entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A serial number that is already filed gets its entry replaced, so there is one entry per
  // number and the newest start time counts.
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
  // The entries have been moved from. Clearing keeps the vector's capacity, so SendBatch can fill
  // the same one again without a new allocation.
  entries->clear();
}

// An unknown serial number changes nothing, so the failure paths may call this without knowing
// whether an entry was filed.
void ClientCache::Erase(uint32_t serialNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(serialNumber);
  count_ = pending_.size();
}

// Finding and removing happen under one lock, so of several takers of the same number one gets the
// entry. When it returns false, out is left as it was.
bool ClientCache::Take(uint32_t serialNumber, PendingRequest* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(serialNumber);
  if (it == pending_.end()) return false;
  *out = std::move(it->second);
  pending_.erase(it);
  count_ = pending_.size();
  return true;
}

// Works in two steps: expired entries are moved out under the lock, then reported from the local
// list. As they are out of the cache before the first report, a reply arriving meanwhile no longer
// finds them and the request is not reported twice.
void ClientCache::CheckTimeout(uint32_t loginSerialNumber, uint32_t logoutSerialNumber,
                               int64_t now, const std::atomic<bool>* stop) {
  std::vector<std::pair<uint32_t, PendingRequest>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The limit itself counts as expired: a request started at 1000 with a timeout of 5000 is
      // taken at 6000, not at 5999.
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
    // Tested before each entry, because the previous report may have released the client. The
    // remaining entries are then abandoned without a report, as their owner is gone.
    if (stop != nullptr && *stop) return;
    const bool staleLogout =
        SerialBefore(serialNumber, loginSerialNumber) && serialNumber == logoutSerialNumber;
    // Without a login serial number, expired requests end silently and only their userdata is
    // removed. The same goes for a logout issued before the current login: with login 120, an
    // expired logout 118 is not reported to its module.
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

int ServiceCore::SerializeSendMsg(uint32_t* serialNumber, const std::string& traceId,
                                  uint32_t msgType, uint32_t subType, const char* data,
                                  uint32_t length, const char* router, bool check,
                                  int64_t /*reserved*/, void* userdata, bool compress,
                                  const char* destId, const char* targetIds) {
  if (serialNumber == nullptr || (data == nullptr && length != 0) || msgType == kMsgTypeHeartBeat ||
      msgType == kMsgTypeTask) {
    // 998 and 999 steer the queue threads; a frame must never carry them.
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(msg_type:{}, sub_type:{}, length:{}) Failed, Invalid Params",
                  tag_.Get(), PeerText(traceId), msgType, subType, length);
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
                    tag_.Get(), PeerText(traceId), serial, z);
      return TRANSPORT_ERR_ENCODE;
    }
    packed.resize(packedLength);
    header->set_compressed(1);
    QV_LOG_VERBOSE(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) GzipCompress length = {}, gz_len = {}",
                    tag_.Get(), PeerText(traceId), serial, length, packedLength);
    body->set_data(std::move(packed));
  }

  FrameBuffer frame;
  if (EncodeFrame(frame, &message) != kFrameOk) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) Failed,Protobuf Encode Error",
                  tag_.Get(), PeerText(traceId), serial);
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
           tag_.Get(), PeerText(traceId), serial, msgType, subType,
           PeerText(qv_framework::NullToEmpty(router)), check);
    return TRANSPORT_OK;
  }
  if (!PushSend(std::move(task), true)) {
    // The send thread is gone: report it rather than drop the request unseen.
    DropUserdata(serial);
    QV_LOG_ERROR(loggerName_, "[{}][{}]SerializeSendMsg(serial_number:{}) Failed, Send Queue Stopped",
                 tag_.Get(), PeerText(traceId), serial);
    return TRANSPORT_ERR_SEND;
  }

  QV_LOG(loggerName_, QuietOr(msgType, subType, qv_framework::kLogLevelDebug),
          "[{}][{}]SerializeSendMsg(serial_number:{}, msg_type:{}-{},  router:{}, check:{})",
          tag_.Get(), PeerText(traceId), serial, msgType, subType,
          PeerText(qv_framework::NullToEmpty(router)), check);
  return TRANSPORT_OK;
}

// The result says nothing about the write. A heartbeat that could not be written is reported
// through onRecvHeartBeatSendErrorNotify, and one posted after the stop is dropped.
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
  // The task keeps its place among the frames: CollectBatch ends a batch at a task, so frames
  // queued before it are written before it runs.
  PushSend(std::move(task));
}

bool ServiceCore::PushSend(TaskPtr message, bool mayWait) {
  // Counted before it is queued: a caller must not write past it.
  sendQueued_.fetch_add(1);
  bool queued;
  // The send thread is the one that empties the queue, so waiting there for room would block it
  // for good. Its own messages go to sendOwn_ and are handled ahead of what it has already taken
  // from the queue.
  if (std::this_thread::get_id() == sendThreadId_.load()) {
    queued = running_;
    if (queued) sendOwn_.push_back(std::move(message));
  } else if (mayWait) {
    queued = sendQueue_.Push(std::move(message));
  } else {
    queued = sendQueue_.PushNoWait(std::move(message));
  }
  // Takes back the count made above. If it were left, sendQueued_ would not reach 0 again and
  // callers could no longer write directly.
  if (!queued) SendDone(1);
  return queued;
}

// Heartbeats and requests without check get no entry, so they can neither time out nor be matched
// with a reply.
bool ServiceCore::MakePending(const qv_framework::TaskMessage& message, int64_t now, PendingRequest* entry) {
  if (!message.check || message.msgType == kMsgTypeHeartBeat) return false;
  entry->msgType = message.msgType;
  entry->subType = message.subType;
  entry->startTime = now;
  // The sub type alone decides, whatever the message type: kSubTypeLogin waits 10000 ms,
  // everything else 5000 ms.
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
                 PeerText(message->traceId), message->serialNumber, message->msgType, message->subType,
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

// ---------------------------------------------------------------- send thread

void ServiceCore::SendMsgProcess(const ThreadExit& exit) {
  // PushSend and TryWriteFromCaller use this id to recognise calls from inside a task or a report
  // on this thread.
  sendThreadId_ = std::this_thread::get_id();
  QV_LOG_INFO(loggerName_, "[{}]SendMsg Thread Start", tag_.Get());
  // Lives across batches, so it counts heartbeats that failed in a row. ReportWrite resets it at
  // the first one that gets through.
  int heartBeatFailures = 0;
  TaskPtr next;  // the message that ended the previous batch
  std::vector<TaskPtr> batch;
  batch.reserve(kSendBatchMaxFrames);
  while (true) {
    TaskPtr message;
    // The message that ended the last batch is older than what is left in the list it came from,
    // so it has to go first to keep the order.
    if (next && running_) {
      message = std::move(next);
    } else if (!sendOwn_.empty() && running_) {
      message = std::move(sendOwn_.front());
      sendOwn_.pop_front();
    } else if (!sendTaken_.empty() && running_) {
      message = std::move(sendTaken_.front());
      sendTaken_.pop_front();
    } else if (next || sendQueue_.PopAllWaiting(sendTaken_, kSendBatchMaxFrames) != qv_framework::kPopOk || !running_) {
      // A message still held in next leads here only when running_ has turned false. The queue is
      // then not asked at all, so the thread cannot get stuck waiting on it.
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
          // Counted as done only after the task has run, so no caller writes a frame past a task
          // that is waiting or still running.
          SendDone(1);
        } else {
          batch.clear();
          batch.push_back(std::move(message));
          // Kept in next before the batch is written, so the message is not lost if SendBatch
          // throws.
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
  // The first frame is counted but not tested, so a frame larger than the byte bound is still
  // sent, in a batch of its own.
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
      // The message has already left its queue, so it is handed back instead of being dropped or
      // requeued behind others. With 200 KiB collected, a frame of 60 KiB would make 260 and
      // exceeds the bound of 256, so it opens the next batch.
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
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData dropped: {}", tag_.Get(), PeerText(traceId), e.what());
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData failed: {}", tag_.Get(), PeerText(traceId), e.what());
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]SendData failed", tag_.Get(), PeerText(traceId));
  }
  return TRANSPORT_ERR_SEND;
}

void ServiceCore::SendBatch(const std::vector<TaskPtr>& batch, int* heartBeatFailures,
                            const ThreadExit& exit) {
  // Room first, then the deadlines: a request's time-out starts when its
  // frame goes to the connection, not while it waits behind a slow peer.
  const bool room = network_ == nullptr || network_->WaitForWriteRoom();
  // Locked only after the wait for room, so a slow peer does not keep the mutex held during that
  // wait.
  std::unique_lock<std::mutex> writing(writeMutex_);
  // Filed before the write: a reply may arrive before SendData returns.
  const int64_t now = clock_();
  for (const TaskPtr& message : batch) {
    PendingRequest entry;
    if (MakePending(*message, now, &entry)) batchPending_.emplace_back(message->serialNumber, std::move(entry));
  }
  // Entries are filed even when there was no room. ReportWrite removes them again when it reports
  // the failure. The call also empties batchPending_ for the next batch.
  clientCache_.InsertAll(&batchPending_);

  int result;
  const TaskPtr& first = batch.front();
  if (!room) {
    result = TRANSPORT_ERR_SEND;
  } else if (batch.size() == 1) {
    // A single frame is written straight from its own buffer, without the copy into batchBytes_
    // that joining several frames needs.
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
  // Lowered while the mutex is still held. A caller that gets the mutex next would otherwise see
  // frames that are already written as queued and turn to the queue needlessly.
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
                  tag_.Get(), PeerText(message->traceId), serial);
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
               PeerText(message->traceId), serial, message->msgType, message->subType, message->length);
}

void ServiceCore::OnMessageTimeOut(uint32_t serialNumber, const PendingRequest& entry) {
  const std::string desc = "traceid:" + entry.traceId;
  QV_LOG_ERROR(loggerName_, "[{}][{}]OnMessageTimeOut[serialNumber:{}|msgType:{}-{}|reason:{}|desc:{} message timeout]",
                tag_.Get(), PeerText(entry.traceId), serialNumber, entry.msgType, entry.subType,
                TRANSPORT_ERR_TIMEOUT, PeerText(desc));
  RouteMessageCallBack(serialNumber, TRANSPORT_ERR_TIMEOUT, desc, entry.msgType, entry.subType,
                       entry.traceId, nullptr, 0, 0);
}

}  // namespace qv_transport_sdk
