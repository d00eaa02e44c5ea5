// The service core's receive path: the receive thread, decoding, routing to
// the modules, heartbeat checking and the back-pressure of waiting frames.
#include "service_core.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "MsgLite.pb.h"
#include "common/log_text.h"
#include "common/mask.h"
#include "frame_codec.h"
#include "recv_decode_slot.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/string_convert.h"
#include "utils/time_helper.h"
#include "service_core_internal.h"

namespace qv_transport_sdk {

namespace {

// Takes frames off the connection, queues them, and decodes and delivers them on one receive
// thread. PushFrame counts a frame in the backlog and queues it; RecvMsgProcess takes it out,
// handles it and then runs the periodic checks. A frame is either a three-byte heartbeat, which
// feeds the HeartBeatChecker, or a message, whose serial number is matched to a pending request
// before its module's callback runs. A callback may release the client, so the thread tests its
// exit flag after handling a message and before touching the object again.
bool IsHeartBeatFrame(const uint8_t* data, size_t length) {
  return length == kHeartBeatFrameLength && data[0] == kHeartBeatFrame[0] &&
         data[1] == kHeartBeatFrame[1] && data[2] == kHeartBeatFrame[2];
}

}  // namespace

// ----------------------------------------------------------- HeartBeatChecker

HeartBeatChecker::HeartBeatChecker(MsClock clock) : clock_(std::move(clock)) {}

void HeartBeatChecker::SetNames(const std::string& loggerName, const std::string& tag) {
  loggerName_.Set(loggerName);
  tag_.Set(tag);
}

// Also restarts the first check, so that enabling again after a reported time-out begins a fresh
// wait instead of using the old reply time.
void HeartBeatChecker::SetEnable(bool enable) {
  enabled_ = enable;
  firstCheck_ = true;
}

void HeartBeatChecker::SetTimeout(int milliseconds) { limitMs_ = milliseconds; }

void HeartBeatChecker::UpdateSendTime() { lastSendTime_ = clock_(); }

void HeartBeatChecker::UpdateRecvTime() { lastRecvTime_ = clock_(); }

// Has side effects: it may set the reply time, and it switches the watch off when it reports. The
// wait counts from the last reply, not from the send. With a reply at 1000, a heartbeat at 4000
// and a limit of 5000, a check at 5999 is false and one at 6000 is true.
bool HeartBeatChecker::IsHeartBeatTimeout() {
  if (!enabled_) return false;
  const int64_t now = clock_();
  // The first check only sets the starting point. The reply time starts at 0, and measured against
  // the system clock that would look like a very long silence.
  if (firstCheck_.exchange(false)) {
    lastRecvTime_ = now;
    return false;
  }
  const int64_t lastRecv = lastRecvTime_;
  // No heartbeat has been written since the last reply, so none is outstanding however long ago
  // that reply came.
  if (lastRecv >= lastSendTime_) return false;
  const int64_t elapsed = now - lastRecv;
  const int limit = limitMs_;
  if (elapsed < limit) return false;
  QV_LOG_ERROR(loggerName_.Get(), "[{}]heartbeat timeout. [{}]ms not recv heartbeat resp, timeout is {}ms.",
                tag_.Get(), elapsed, limit);
  // One silence is reported once; later checks return false until SetEnable(true).
  enabled_ = false;
  return true;
}

bool ServiceCore::onMessageRecvV2(std::vector<uint8_t> frame) {
  // Read before the move, which may leave the vector empty; the backlog needs the real size.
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
  // Checked before the casts below: a negative length would become a huge unsigned size.
  if (data == nullptr || length <= 0) return;
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->SetBuffer(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
  PushFrame(std::move(task), static_cast<size_t>(length));
}

// The type set here is what makes the receive thread run the message as a task and leave it out of
// the backlog count. A task posted after the queue has stopped is dropped without running.
void ServiceCore::PostRecvTask(std::function<void()> callable, uint32_t serialNumber) {
  auto task = std::make_shared<qv_framework::TaskMessage>();
  task->msgType = kMsgTypeTask;
  task->serialNumber = serialNumber;
  task->task = std::move(callable);
  PushRecv(std::move(task));
}

bool ServiceCore::PushRecv(TaskPtr message) {
  // On the receive thread itself the message goes to recvOwn_, which needs no lock because only
  // this thread uses it.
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
  // Counted before it is queued: the receive thread may take the frame at once, and its Remove
  // must find the bytes already added.
  const bool keepReading = recvBacklog_.Add(bytes);
  if (!recvQueue_.PushNoWait(std::move(message))) {
    recvBacklog_.Remove(bytes);  // stopped: dropped, and nothing waits for it
    // True, although the frame is gone: a false would pause reading with no queued frame left to
    // bring about the resume.
    return true;
  }
  return keepReading;
}

// ------------------------------------------------------------- receive thread

void ServiceCore::RecvMsgProcess(const ThreadExit& exit) {
  // Stored before any message is handled, so that a task that posts another is recognised by
  // PushRecv.
  recvThreadId_ = std::this_thread::get_id();
  QV_LOG_INFO(loggerName_, "[{}]RecvMsg Thread Start", tag_.Get());
  while (true) {
    TaskPtr message;
    // Own messages go first, then the rest of the last burst, then the queue. Once running_ is
    // false both lists are passed over, and the branch below ends the loop.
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
      // On a time-out message stays null, and the loop still reaches the periodic work; an idle
      // connection is therefore checked too.
      if (popped == qv_framework::kPopOk) {
        message = std::move(recvTaken_.front());
        recvTaken_.pop_front();
      }
    }
    try {
      // Tasks were never added to the backlog, so they must not be removed from it. The size must
      // equal the one PushFrame added, or the count drifts.
      if (message && message->msgType != kMsgTypeTask && recvBacklog_.Remove(message->FrameSize() + message->length) &&
          network_ != nullptr) {
        network_->ResumeReading();
      }
      if (message) HandleRecvMessage(message);
      // UnInit ran on this thread, inside the message just handled, and the object may be gone.
      // The flag can still be read because the thread's own function holds a share of it.
      if (exit.selfReleased) return;
      RunPeriodicWork(exit.selfReleased);
    } catch (...) {
      // Tested before logging, which uses members of the object.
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
  // A frame is held in one of two ways, by SetFrame or by SetBuffer; a frame size of 0 means the
  // buffer is used.
  const uint8_t* bytes = message->FrameSize() == 0 ? message->buffer.get() : message->FrameData();
  const size_t size = message->FrameSize() == 0 ? message->length : message->FrameSize();
  if (bytes == nullptr || size == 0) return;

  if (IsHeartBeatFrame(bytes, size)) {
    heartBeatChecker_.UpdateRecvTime();
    if (network_ != nullptr) network_->onRecvHeartBeatResp();
    return;
  }

  // The slot must outlive each use of decoded and of the references into it, down to the route
  // callback.
  const RecvDecodeSlot slot(size);
  comm::MsgLite& decoded = *slot.get();
  // The size is tested first, so the cast to a 32-bit length cannot overflow.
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
    // Take finds and removes the entry in one step, so a request gets either its reply or its
    // time-out, not both. A reply that comes after CheckTimeout removed the entry ends here.
    if (!clientCache_.Take(serial, &entry)) {
      SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError,
                   "[{}][{}]RecvMsg Thread Response Not Found Client Cache, MayBe TimeOut", tag_.Get(),
                   PeerText(traceId));
      return;
    }
    QV_LOG_VERBOSE(loggerName_, "[{}][{}]RecvMsg Thread Response Delete Client Cache Success",
                    tag_.Get(), PeerText(traceId));
    const uint32_t login = loginSerialNumber_;
    // Drops the reply to a logout that a newer login has overtaken. With logout 10 and login 12,
    // 10 - 12 is -2 as a signed number, so 10 counts as earlier. Its userdata is dropped too, as
    // no delivery will take it.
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
  // Runs after each message or time-out, so this gate keeps a busy thread from scanning every
  // time. After a scan at 1000, 1200 is skipped and 1201 scans.
  if (now - lastScanTime_ <= kScanIntervalMs) return;
  lastScanTime_ = now;
  // The summaries of a flood that has stopped, which no later line carries.
  for (qv_framework::LogBudget* budget : {&recvLines_, &sendLines_}) {
    if (const uint64_t suppressed = budget->TakeSuppressed(qv_framework::LogBudget::SteadyNowMs())) {
      QV_LOG_INFO(loggerName_, "[{}]{} lines suppressed", tag_.Get(), suppressed);
    }
  }
  const uint32_t login = loginSerialNumber_;
  clientCache_.CheckTimeout(login, logoutSerialNumber_, now, &stop);
  // A time-out report may have released the client; no member may be read after that.
  if (stop) return;
  // The login test comes first, so the checker's first check is not used up before there is a
  // login.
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
    // The message reaches no callback, so its userdata is removed here; a push has none.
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

// The response points into the arguments, so a callback must copy whatever it keeps beyond the
// call.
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

  // Taken before the branches, so the entry leaves the map even when no callback is registered or
  // the network manager gets the message.
  void* userdata = serialNumber == kNotifySerialNumber ? nullptr : TakeUserdata(serialNumber);
  try {
    if (msgType == kMsgTypeTransportSdk || msgType == kMsgTypeTransportNotify) {
      if (network_ != nullptr) network_->onRecvTransportSDKMsg(&response);
      return;
    }
    // Loaded once into a local: an unregister from another thread between the test and the call
    // cannot turn it into null.
    const RouteMessageCallback callback =
        msgType <= kMaxRouteMsgType ? routes_[msgType].load() : nullptr;
    if (callback == nullptr) {
      SC_LOG_FRAME(recvLines_, qv_framework::kLogLevelError,
                   "[{}][{}]: Not Found MsgType {} Register, Internal Exception", tag_.Get(), PeerText(traceId),
                   msgType);
      return;
    }
    response.userdata = userdata;
    // On a normal return nothing of the object is touched any more, which lets the callback
    // release the client.
    callback(&response);
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}][{}]route callback of MsgType {} failed: {}", tag_.Get(), PeerText(traceId),
                  msgType, PeerText(e.what()));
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
  // Null unregisters the type. A callback the receive thread has already loaded can still run once
  // after this returns.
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

}  // namespace qv_transport_sdk
