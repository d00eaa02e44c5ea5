// Instance lifecycle of the statistics library and its process-wide state.
#include "LumoraSkyWatchImp.h"

#include <exception>

#include "sky_watch_log.h"
#include "utils/time_helper.h"

namespace qv_sky_watch {

// These statics outlive any one instance, and the constructor does not reset them, so a newly
// created instance starts with the login state the previous one left.
std::atomic<LumoraSkyWatchImp*> LumoraSkyWatchImp::instance_{nullptr};
std::mutex LumoraSkyWatchImp::instance_mutex_;
std::atomic<int> LumoraSkyWatchImp::is_self_login_{kSelfLoginNo};
std::atomic<bool> LumoraSkyWatchImp::login_pending_{false};
std::atomic<uint32_t> LumoraSkyWatchImp::login_epoch_{0};
bool LumoraSkyWatchImp::observer_active_ = false;
std::mutex LumoraSkyWatchImp::login_state_mutex_;

// Lowers the transport buffer from its initial bound of 1073741824 to 1048576 before another
// thread can reach it. Put refuses only above the bound, so 1048577 records fit.
LumoraSkyWatchImp::LumoraSkyWatchImp() {
  work_buffer_.SetMaxSize(kWorkBufferMax);
  initTransport();
}

void LumoraSkyWatchImp::initTransport() {
  if (qv_transport_client_ == nullptr) {
    qv_transport_client_ = qv_transport_sdk::CreateClient(kSkyWatchModule);
  }
  SW_LOG_INFO("initTransport: enter! qv_transport_client_:{}", static_cast<void*>(qv_transport_client_));
}

LumoraSkyWatchImp::~LumoraSkyWatchImp() {
  std::shared_ptr<std::thread> work;
  {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    work_stop_ = true;
    work_quit_ = true;
    work.swap(work_thread_);
  }
  work_cv_.notify_all();
  if (work && work->joinable()) work->join();
  http_stop_ = true;
  http_work_cv_.notify_all();
  if (http_work_thread_ && http_work_thread_->joinable()) http_work_thread_->join();
  http_work_thread_.reset();
  {
    std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
    mainTypeHeaderMap_.clear();
  }
  ReportSuppressedRefusals(true);
  const size_t dropped = DropTransportRecords();
  const uint32_t http_dropped = http_work_buffer_.ClearCounted();
  if (dropped + http_dropped > 0) {
    SW_LOG_ERROR("destroy: dropped {} records not yet delivered ({} transport, {} https): instance destroyed",
                 dropped + http_dropped, dropped, http_dropped);
  }
  if (qv_transport_client_ != nullptr) {
    qv_transport_sdk::ReleaseClient(qv_transport_client_);
    qv_transport_client_ = nullptr;
  }
  // The instance's lines are in the file when Destroy returns (the logger
  // reports a failure itself).
  SkyWatchLogger().get()->flush();
}

// The first read avoids the lock once the instance exists. Its acquire pairs with the release
// store below, so a caller that sees the pointer also sees a fully constructed object.
LumoraSkyWatchImp* LumoraSkyWatchImp::GetSharedInstance() {
  LumoraSkyWatchImp* current = instance_.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard<std::mutex> guard(instance_mutex_);
  // Read again because another thread may have created the instance while this one waited for the
  // lock.
  current = instance_.load(std::memory_order_acquire);
  if (current == nullptr) {
    current = new LumoraSkyWatchImp();
    instance_.store(current, std::memory_order_release);
  }
  return current;
}

void LumoraSkyWatchImp::DestroySharedIntance() {
  SW_LOG_DEBUG("enter!");
  std::lock_guard<std::mutex> guard(instance_mutex_);
  LumoraSkyWatchImp* current = instance_.load(std::memory_order_acquire);
  // Both flags start out false, so an instance on which either was never set is kept, and
  // GetSharedInstance goes on returning it.
  if (current != nullptr && current->work_stop_.load() && current->http_stop_.load()) {
    SW_LOG_DEBUG("enter! delete instance.");
    // Unpublished before the delete, so that lock-free readers of instance_ stop finding it first.
    instance_.store(nullptr, std::memory_order_release);
    delete static_cast<ILumoraSkyWatchInterface*>(current);
  }
}

int64_t LumoraSkyWatchImp::GetCurrentTimeString(std::string& out) {
  const int64_t now = GetSystemTimeMs();
  out = FormatStatsTime(now);
  return now;
}

// Copying everything under one lock keeps the values of one start together and lets the caller do
// its network work without holding init_mutex_.
LumoraSkyWatchImp::InitValues LumoraSkyWatchImp::Init() {
  std::lock_guard<std::mutex> guard(init_mutex_);
  InitValues v;
  v.apiGateWay = apiGateWay_;
  v.appId = appId_;
  v.userId = userId_;
  v.sig = sig_;
  v.auth = auth_;
  v.authType = authType_;
  v.deviceType = deviceType_;
  v.subDevice = subDevice_;
  v.deviceId = deviceId_;
  return v;
}

std::string LumoraSkyWatchImp::SrcIp() {
  std::lock_guard<std::mutex> guard(init_mutex_);
  return srcIp_;
}

// Waits while a StopStatsHttps is joining its worker, since that holds the same mutex.
int LumoraSkyWatchImp::HttpStartCount() {
  std::lock_guard<std::mutex> guard(http_mutex_);
  return httpStartCount;
}

size_t LumoraSkyWatchImp::PendingCount() {
  std::lock_guard<std::mutex> guard(pendingDataMutex_);
  return pendingDataMap_.size();
}

bool LumoraSkyWatchImp::WorkerRunning() {
  std::lock_guard<std::mutex> guard(worker_mutex_);
  return work_thread_ != nullptr;
}

bool LumoraSkyWatchImp::HttpWorkerRunning() {
  std::lock_guard<std::mutex> guard(http_mutex_);
  return http_work_thread_ != nullptr;
}

// An unknown main type yields an empty header that is not logged in; find is used so that asking
// does not add an entry.
MainTypeHeader LumoraSkyWatchImp::HeaderOf(int mainType) {
  std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
  auto it = mainTypeHeaderMap_.find(mainType);
  return it == mainTypeHeaderMap_.end() ? MainTypeHeader{} : it->second;
}

}  // namespace qv_sky_watch
