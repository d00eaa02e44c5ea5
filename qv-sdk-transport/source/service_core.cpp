// The service core's life: construction, Init and UnInit, serial numbers,
// the caller's userdata and the task runner both threads share.
#include "service_core.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/log_text.h"
#include "service_core_internal.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/time_helper.h"

namespace qv_transport_sdk {

static_assert(kMsgTypeHeartBeat == qv_framework::kTaskMsgTypeHeartbeat &&
                  kMsgTypeTask == qv_framework::kTaskMsgTypeRunTask,
              "reserved queue kinds agree with the task message");

MsClock SystemMsClock() {
  return [] { return static_cast<int64_t>(qv_framework::GetSystemTimeMs()); };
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
  for (qv_framework::LogBudget* budget : {&recvLines_, &sendLines_}) {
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

void ServiceCore::RunTask(const std::function<void()>& task, const char* threadName) {
  if (!task) return;
  try {
    task();
  } catch (const std::exception& e) {
    // A caller's callback may have thrown it: its text is the caller's.
    QV_LOG_ERROR(loggerName_, "[{}]{} task failed: {}", tag_.Get(), threadName, PeerText(e.what()));
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}]{} task failed", tag_.Get(), threadName);
  }
}

void ServiceCore::LogThreadException(const char* threadName, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QV_LOG_ERROR(loggerName_, "[{}]{} Thread handler failed: {}", tag_.Get(), threadName, PeerText(e.what()));
  } catch (...) {
    QV_LOG_ERROR(loggerName_, "[{}]{} Thread handler failed", tag_.Get(), threadName);
  }
}

}  // namespace qv_transport_sdk
