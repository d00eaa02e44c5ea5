// Login and logout per main type, the initialisation values, module headers,
// configuration, and the login and network-event callbacks.
#include <json/json.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "LumoraSkyWatchImp.h"
#include "sky_watch_log.h"
#include "sky_watch_mask.h"
#include "utils/json_helper.h"
#include "utils/log_text.h"

namespace qv_sky_watch {

namespace {

// Transport results Login names in its log line.
constexpr int kTransportAlreadyLogin = -174011;
constexpr int kTransportLogining = -174010;

// Network events of the transport client the library acts on.
constexpr int kEventLoginSuccess = 2;
constexpr int kEventLoginFailed = 3;
constexpr int kEventLogining = 4;
constexpr int kEventReloginSuccess = 5;
constexpr int kEventReloginTimeout = 6;
constexpr int kEventReloginFailed = 7;
constexpr int kEventLoginKicked = 8;

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

using qv_framework::PeerText;

const char* EventName(int event) {
  switch (event) {
    case kEventLoginFailed:
      return "login fail";
    case kEventReloginTimeout:
      return "relogin time run out";
    case kEventReloginFailed:
      return "relogin fail";
    case kEventLoginKicked:
      return "kicked out";
    default:
      return "network event";
  }
}

// The epoch travels inside the pointer value itself: nothing is allocated for the callback, and
// the pointer must never be dereferenced. ContextEpoch turns it back, so epoch 7 goes out as
// address 7 and returns as 7.
void* EpochContext(uint32_t epoch) { return reinterpret_cast<void*>(static_cast<uintptr_t>(epoch)); }
uint32_t ContextEpoch(void* context) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)); }

void LogTimePair(const char* format) {
  std::string text;
  const int64_t ms = LumoraSkyWatchImp::GetCurrentTimeString(text);
  SW_LOG_INFO(fmt::runtime(format), ms, text);
}

}  // namespace

int LumoraSkyWatchImp::SetInitParam(const char* apiGateWay, const char* appId, const char* userId,
                                    const char* sig, const char* auth, int authType, int deviceType,
                                    const char* subDevice, const char* deviceId) {
  InitValues v;
  v.apiGateWay = Text(apiGateWay);
  v.appId = Text(appId);
  v.userId = Text(userId);
  v.sig = Text(sig);
  v.auth = Text(auth);
  v.authType = authType;
  v.deviceType = deviceType;
  v.subDevice = Text(subDevice);
  v.deviceId = Text(deviceId);
  SW_LOG_INFO(
      "init: enter!  url:{}, appId:{}, userId:{}, userSig:{}, userAuth:{}, userAuthType:{}, "
      "deviceType:{}, subDevice:{}, device_id:{}",
      PeerText(v.apiGateWay), PeerText(v.appId), PeerText(v.userId), MaskSecret(v.sig), MaskSecret(v.auth),
      v.authType, v.deviceType, PeerText(v.subDevice), PeerText(v.deviceId));
  {
    std::lock_guard<std::mutex> guard(init_mutex_);
    apiGateWay_ = v.apiGateWay;
    appId_ = v.appId;
    userId_ = v.userId;
    sig_ = v.sig;
    auth_ = v.auth;
    authType_ = v.authType;
    deviceType_ = v.deviceType;
    subDevice_ = v.subDevice;
    deviceId_ = v.deviceId;
  }
  if (qv_transport_client_ == nullptr) {
    SW_LOG_ERROR("init: enter!  initTransport fail");
    return STATS_ERR_NOT_INITIALIZED;
  }
  qv_transport_client_->setUserDeviceInfo(kSkyWatchVersion, v.deviceType, v.subDevice.c_str(),
                                          v.deviceId.c_str(), v.deviceId.c_str());
  work_stop_ = false;
  Json::Value config(Json::objectValue);
  config["apiGateWay"] = v.apiGateWay;
  const int r = qv_transport_client_->setSdkConfig(config.toStyledString().c_str());
  if (r == 0) {
    {
      std::lock_guard<std::mutex> state(login_state_mutex_);
      observer_active_ = true;
    }
    observer_id_ = qv_transport_client_->registerObserverEvent(0, &sOnNetworkEvent);
  }
  return r;
}

int LumoraSkyWatchImp::Login(int mainType, const char* apiGateWay, const char* appId,
                             const char* userId, const char* sig, const char* auth, int authType,
                             int deviceType, const char* subDevice, const char* deviceId) {
  try {
    std::lock_guard<std::mutex> guard(instance_mutex_);
    if (qv_transport_client_ == nullptr) initTransport();
    SetInitParam(apiGateWay, appId, userId, sig, auth, authType, deviceType, subDevice, deviceId);
    if (qv_transport_client_ == nullptr) {
      SW_LOG_ERROR("StartStats: Failed, qv_commonclient_ is null.");
      return STATS_ERR_NOT_INITIALIZED;
    }
    const int routed = qv_transport_client_->registerRouteMessageModule(static_cast<uint32_t>(mainType),
                                                                        &sOnMessageResponse);
    if (routed != 0) return routed;
    {
      std::lock_guard<std::mutex> headers(mainTypeHeaderMutex_);
      mainTypeHeaderMap_[mainType].is_login = true;
    }
    if (is_self_login_.load() != kSelfLoginNo) {
      {
        std::lock_guard<std::mutex> state(login_state_mutex_);
        claims_.Join(mainType);
        loginCount = claims_.Total();
      }
      // Logged in by the network events alone (no result of ours came):
      // the worker must run all the same.
      if (is_self_login_.load() == kSelfLoginYes) StartWorkerIfNeeded(login_epoch_.load());
      return STATS_ERR_ALREADY_STARTED;
    }

    uint32_t serial = qv_transport_client_->getNextSerialNumber();
    SW_LOG_INFO("StartStats: serial_number:{}", serial);
    const InitValues v = Init();
    Json::Value params(Json::objectValue);
    params["userId"] = v.userId;
    params["appId"] = v.appId;
    params["sig"] = v.sig;
    params["auth"] = v.auth;
    params["authType"] = v.authType;
    // Counted before the call: the result may arrive before login returns.
    // Every main type that is in (a fresh login, or one still under way)
    // counts once, so that its Logout is matched whichever result comes.
    bool was_pending = false;
    bool took_back = false;
    {
      std::lock_guard<std::mutex> state(login_state_mutex_);
      was_pending = login_pending_.exchange(true);
      took_back = claims_.Wait(mainType);
      loginCount = claims_.Total();
      login_ended_ = false;
    }
    const int ret = qv_transport_client_->login(&serial, params.toStyledString().c_str(),
                                                &loginResultCallback, EpochContext(login_epoch_.load()));
    if (ret == 0) {
      SW_LOG_INFO("StartStats: login enter, ret:{}", ret);
    } else if (ret == kTransportAlreadyLogin) {
      SW_LOG_INFO("StartStats: Login Already Login, Direct EnterRoom, ret:{}", ret);
    } else if (ret == kTransportLogining) {
      SW_LOG_INFO("StartStats: Login Logining, Wait Result And EnterRoom, ret:{}", ret);
    } else {
      SW_LOG_ERROR("StartStats: Login Failed, ret:{}", ret);
      std::lock_guard<std::mutex> state(login_state_mutex_);
      if (!was_pending) login_pending_ = false;
      claims_.UndoWait(mainType, took_back);
      loginCount = claims_.Total();
      return ret;
    }
    return ret;
  } catch (const std::exception& e) {
    SW_LOG_ERROR("StartStats: failed: {}", e.what());
    return STATS_ERR_NOT_INITIALIZED;
  }
}

void LumoraSkyWatchImp::loginResultCallback(uint32_t, int code, const char*, const char*, void* userdata) {
  bool ended_now = false;
  {
    std::lock_guard<std::mutex> state(login_state_mutex_);
    if (ContextEpoch(userdata) != login_epoch_.load()) {
      // A login that a last Logout has ended meanwhile.
      SW_LOG_INFO("StartStats: stale login result ignored, errcode:{}", code);
      return;
    }
    login_pending_ = false;
    is_self_login_ = code == 0 ? kSelfLoginYes : kSelfLoginNo;
    if (LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire)) {
      // A refused login takes back the counts of the Logins that waited for
      // it: the host logs them in again, and one Logout each must end them.
      if (code == 0) {
        self->claims_.LoginSucceeded();
        self->login_ended_ = false;
      } else {
        self->claims_.LoginFailed();
        ended_now = !self->login_ended_.exchange(true);
      }
      self->loginCount = self->claims_.Total();
    }
  }
  if (code == 0) {
    SW_LOG_INFO("StartStats: stats login ok!");
    if (LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire)) {
      self->StartWorkerIfNeeded(ContextEpoch(userdata));
    }
  } else {
    SW_LOG_ERROR("StartStats: stats login errcode:{}", code);
    LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire);
    if (ended_now && self != nullptr) self->ReportLoginEnded("login result " + std::to_string(code));
  }
}

void LumoraSkyWatchImp::logoutResultCallback(uint32_t, int, const char*, const char*, void*) {}

void LumoraSkyWatchImp::sOnNetworkEvent(int event, const char* desc) {
  try {
    const std::string text = Text(desc);
    SW_LOG_INFO("network status={} desc={}", event, PeerText(MaskSessionId(text)));
    std::unique_lock<std::mutex> state(login_state_mutex_);
    if (!observer_active_) {
      SW_LOG_INFO("sOnNetworkEvent: event {} after the last logout, ignored", event);
      return;
    }
    LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire);
    // Events that end the client's login without a Logout of ours: the
    // main types stay in and their records wait for the host's next Login.
    const bool ends = event == kEventLoginFailed || event == kEventReloginFailed ||
                      event == kEventReloginTimeout || event == kEventLoginKicked;
    bool ended_now = false;
    if (self != nullptr) {
      if (ends) {
        self->claims_.LoginEnded();
        ended_now = !self->login_ended_.exchange(true);
      } else if (event == kEventLoginSuccess || event == kEventReloginSuccess) {
        self->login_ended_ = false;
      }
    }
    switch (event) {
      case kEventLoginSuccess: {
        SW_LOG_INFO("sOnNetworkEvent, NETWORK_LOGIN_SUCCESS");
        is_self_login_ = kSelfLoginYes;
        Json::Value root;
        std::string errors;
        if (!qv_framework::StringToJson(text, &root, &errors)) {
          SW_LOG_ERROR("network set stats failed, parse json failed");
          break;
        }
        if (!root.isObject() || !root.isMember("srcip")) break;
        if (!root["srcip"].isString()) {
          SW_LOG_ERROR("network set stats failed, srcip is not a text");
          break;
        }
        if (LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire)) {
          std::lock_guard<std::mutex> guard(self->init_mutex_);
          self->srcIp_ = root["srcip"].asString();
        }
        break;
      }
      case kEventLoginFailed:
      case kEventReloginFailed:
        SW_LOG_INFO("sOnNetworkEvent, NETWORK_RELOGIN_FAILED");
        is_self_login_ = kSelfLoginNo;
        break;
      case kEventLogining:
        SW_LOG_INFO(", NETWORK_LOGINING");
        is_self_login_ = kSelfLoginAgain;
        break;
      case kEventReloginSuccess:
        SW_LOG_INFO("sOnNetworkEvent, NETWORK_RELOGIN_SUCCESS");
        is_self_login_ = kSelfLoginYes;
        break;
      case kEventReloginTimeout:
        // The client has given up logging in again: a later Login must log in
        // anew rather than join a login that no longer exists.
        SW_LOG_INFO("sOnNetworkEvent, NETWORK_RELOGIN_TIMEOUT");
        is_self_login_ = kSelfLoginNo;
        break;
      case kEventLoginKicked:
        // The client is logged out by the service; as above.
        SW_LOG_INFO("sOnNetworkEvent, NETWORK_LOGIN_KICKED");
        is_self_login_ = kSelfLoginNo;
        break;
      default:
        break;
    }
    state.unlock();
    if (ended_now) self->ReportLoginEnded(EventName(event));
  } catch (const std::exception& e) {
    SW_LOG_ERROR("sOnNetworkEvent: failed: {}", e.what());
  }
}

void LumoraSkyWatchImp::ReportLoginEnded(const std::string& why) {
  const uint32_t queued = work_buffer_.Size();
  waiting_reported_ = queued;
  SW_LOG_ERROR("StartStats: login ended ({}): {} records wait for the next Login", why, queued);
}

void LumoraSkyWatchImp::NoteRecordQueued() {
  if (!login_ended_.load()) return;
  const uint32_t queued = work_buffer_.Size();
  uint32_t reported = waiting_reported_.load();
  const uint32_t due = reported == 0 ? 1 : (reported > UINT32_MAX / 2 ? UINT32_MAX : reported * 2);
  if (queued < due || !waiting_reported_.compare_exchange_strong(reported, queued)) return;
  SW_LOG_WARN("SendStatsData: {} records wait for the next Login", queued);
}

void LumoraSkyWatchImp::StartWorkerIfNeeded(uint32_t epoch) {
  std::lock_guard<std::mutex> guard(worker_mutex_);
  if (work_stop_.load() || work_thread_ || epoch != login_epoch_.load()) return;
  work_quit_ = false;
  try {
    work_thread_ = std::make_shared<std::thread>([this] { ProcessTaskThread(); });
  } catch (const std::exception& e) {
    SW_LOG_ERROR("StartStats: worker not started: {}", e.what());
  }
}

// Ends the worker and waits until it has left its loop. The worker must not call it, since a
// thread cannot join itself.
void LumoraSkyWatchImp::StopWorker() {
  std::shared_ptr<std::thread> worker;
  {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    work_stop_ = true;
    work_quit_ = true;
    worker.swap(work_thread_);
  }
  { std::lock_guard<std::mutex> wake(work_mutex_); }
  // Taking work_mutex_ for a moment makes sure that the worker has either not yet tested
  // work_quit_ or is already waiting. Otherwise the notice could fall between its test and its
  // sleep, and the join would last the full pause.
  work_cv_.notify_all();
  if (worker && worker->joinable()) worker->join();
}

int LumoraSkyWatchImp::Logout(int mainType) {
  try {
    SW_LOG_INFO("StopStats: enter!");
    LogTimePair("timestampUnix:{},{}");
    std::lock_guard<std::mutex> guard(instance_mutex_);
    {
      std::lock_guard<std::mutex> headers(mainTypeHeaderMutex_);
      MainTypeHeader& entry = mainTypeHeaderMap_[mainType];
      entry.is_login = false;
      entry.header.clear();
      entry.is_object = false;
    }
    int remaining = 0;
    {
      std::lock_guard<std::mutex> state(login_state_mutex_);
      claims_.Release(mainType);
      remaining = claims_.Total();
      // The last Logout: whatever was held (Logouts without a Login too)
      // ends with the path; the next Login counts from nothing. From here on
      // results of earlier logins no longer change the state or start the
      // worker (a StartStatsHttps meanwhile lets the worker start again).
      if (remaining <= 0 && !work_stop_.load()) {
        claims_.Clear();
        ++login_epoch_;
      }
      loginCount = claims_.Total();
    }
    if (remaining > 0) {
      // The route stays while the path runs: answers to the main type's
      // records still under way confirm them (a record answered after the
      // Logout must not go again); those refused or timed out wait in the
      // buffer for the main type's next Login.
      return 0;
    }
    if (work_stop_.load()) {
      RemoveRoutesOfLoggedOut();
      return 0;
    }

    StopWorker();
    RemoveRoutesOfLoggedOut();
    const size_t dropped = DropTransportRecords();
    if (dropped > 0) {
      SW_LOG_ERROR("StopStats: dropped {} records not yet delivered: the last main type logged out",
                   dropped);
    }
    LogTimePair("thread join timestampUnix:{},{}");
    if (qv_transport_client_ == nullptr) {
      SW_LOG_ERROR("StopStats: Failed, qv_commonclient_ is null:");
      return STATS_ERR_NOT_INITIALIZED;
    }
    uint32_t serial = qv_transport_client_->getNextSerialNumber();
    SW_LOG_INFO("StopStats: serial_number:{}", serial);
    int state = kSelfLoginNo;
    bool pending = false;
    {
      // From here on, events of this login no longer change the state.
      std::lock_guard<std::mutex> guard_state(login_state_mutex_);
      observer_active_ = false;
      login_ended_ = false;
      state = is_self_login_.exchange(kSelfLoginNo);
      pending = login_pending_.exchange(false);
    }
    int ret = 0;
    if (state == kSelfLoginYes) {
      ret = qv_transport_client_->logout(&serial, &logoutResultCallback, nullptr);
    } else if (state == kSelfLoginAgain || pending) {
      // A login (or a re-login) still under way is ended too, so that the
      // client does not stay logged in with nobody to log it out.
      const int ended = qv_transport_client_->logout(&serial, &logoutResultCallback, nullptr);
      SW_LOG_INFO("StopStats: login under way ended, ret:{}", ended);
    }
    qv_transport_client_->unRegisterObserverEvent(0, observer_id_);
    LogTimePair("transprot logout timestampUnix:{},{}");
    LogTimePair("transprot release timestampUnix:{},{}");
    LogTimePair("stop end timestampUnix:{},{}");
    return ret;
  } catch (const std::exception& e) {
    SW_LOG_ERROR("StopStats: failed: {}", e.what());
    return STATS_ERR_NOT_INITIALIZED;
  }
}

void LumoraSkyWatchImp::RemoveRoutesOfLoggedOut() {
  if (qv_transport_client_ == nullptr) return;
  std::vector<int> types;
  {
    std::lock_guard<std::mutex> headers(mainTypeHeaderMutex_);
    for (const auto& [type, entry] : mainTypeHeaderMap_) {
      if (!entry.is_login) types.push_back(type);
    }
  }
  for (int type : types) qv_transport_client_->registerRouteMessageModule(static_cast<uint32_t>(type), nullptr);
}

int LumoraSkyWatchImp::SetModuleHeaderParams(int mainType, const char* header) {
  try {
    const std::string text = Text(header);
    SW_LOG_INFO("SetModuleHeaderParams: enter\xEF\xBC\x81main type:{},data:{}", mainType, PeerText(text));
    Json::Value parsed;
    std::string errors;
    const bool is_object = qv_framework::StringToJson(text, &parsed, &errors) && parsed.isObject();
    std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
    MainTypeHeader& entry = mainTypeHeaderMap_[mainType];
    entry.header = text;
    entry.is_object = is_object;
    SW_LOG_DEBUG("SetStatsModuleHeaderParams: mainTypeHeaderMap_ add main type:{}", mainType);
  } catch (const std::exception& e) {
    SW_LOG_ERROR("SetModuleHeaderParams: failed: {}", e.what());
  }
  return 0;
}

void LumoraSkyWatchImp::SetSdkConfig(const char* config) {
  try {
    const std::string text = Text(config);
    SW_LOG_INFO("SetSdkConfig: enter! config:{}", PeerText(text));
    Json::Value root;
    std::string errors;
    if (!qv_framework::StringToJson(text, &root, &errors)) {
      SW_LOG_ERROR("SetSdkConfig Error: SetSdkConfig param not json");
      return;
    }
    if (root.isNull()) return;
    if (!root.isObject()) {
      SW_LOG_ERROR("SetSdkConfig Error: SetSdkConfig param not an object");
      return;
    }
    const Json::Value& compress = root["enableCompress"];
    if (!compress.isNull()) {
      if (compress.isBool() || compress.isNumeric()) {
        enableCompress_ = compress.asBool();
      } else {
        SW_LOG_ERROR("SetSdkConfig Error: enableCompress is neither boolean nor number");
      }
    }
    const Json::Value& transport = root["transport"];
    if (!transport.isNull() && qv_transport_client_ != nullptr) {
      qv_transport_client_->setSdkConfig(transport.toStyledString().c_str());
    }
  } catch (const std::exception& e) {
    SW_LOG_ERROR("SetSdkConfig Error: {}", e.what());
  }
}

}  // namespace qv_sky_watch
