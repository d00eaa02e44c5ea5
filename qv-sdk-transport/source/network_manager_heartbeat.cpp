// The network manager's handling of a failed connection: the error step, the
// heartbeat, reconnection and the reconnect budget's timers.
#include "network_manager.h"

#include "common/log_text.h"
#include "net/http/libevent/http_client_manager.h"
#include "network_manager_internal.h"
#include "service_core.h"
#include "utils/json_helper.h"
#include "utils/string_convert.h"
#include "utils/timer_server.h"

namespace qv_transport_sdk {

namespace {

// Failed heartbeat writes in a row that end the connection.
constexpr int kHeartbeatSendFailLimit = 2;
// After the budget expires a cancelled discovery should report at once; this
// long at most it may take before the expiry reports by itself.
constexpr int64_t kCancelGraceMs = 2000;

// The code a caller's callback hears for a network error. A failure is
// never reported as 0: the transport never hands its "connected" flag as an
// error, but should it, the caller still hears of a failed connection.
int ReportedCode(NetworkManager::ErrorCode kind, int code) {
  if (kind != NetworkManager::ErrorCode::kTcpEventFlags) return code;
  const int mapped = MapTransportError(code);
  return mapped == TRANSPORT_OK ? TRANSPORT_ERR_CONNECT : mapped;
}

}  // namespace

// ------------------------------------------------------------ error step

void NetworkManager::NetworkErrorStep(uint64_t generation, ErrorCode kind, int code,
                                      const std::string& desc) {
  const std::string tag = GetTag();
  NM_LOG(kLogError, "[{}]onNetworkError: code={},desc={}", tag, code, LogText(desc));
  enum class Then { kNothing, kFailLogin, kReconnect, kRediscover, kTimeRunOut, kFailed, kLogout };
  Then then = Then::kNothing;
  LoginCallback cb = nullptr;
  void* ud = nullptr;
  uint32_t serial = 0;
  std::string list_text;
  uint32_t logout_serial = 0;
  int64_t heartbeat_timer = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) {
      NM_LOG(kLogVerbose, "[{}]onNetworkError of an earlier login ignored", tag);
      return;
    }
    heartbeat_timer = heartbeat_timer_id_;
    heartbeat_timer_id_ = 0;
    if (auto core = Core()) core->SetHeartBeatCheck(false);
    TrimErrorListLocked();
    switch (status_) {
      case LOGIN_STATUS_NO:
        break;
      case LOGIN_STATUS_LOGINING:
        SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        if (login_result_pending_) {
          cb = login_callback_;
          ud = login_userdata_;
          login_result_pending_ = false;
        }
        serial = session_serial_;
        login_serial_number_ = 0;
        then = Then::kFailLogin;
        break;
      case LOGIN_STATUS_SUCCESS:
        then = Then::kReconnect;
        break;
      case LOGIN_STATUS_RELOGINING:
        AppendErrorLocked(desc);
        params_.traceId = CreateTraceId();
        then = Then::kRediscover;
        break;
      case LOGIN_STATUS_RELOGINTIMEOUT:
        AppendErrorLocked(desc);
        SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        list_text = JsonToString(error_list_);
        then = Then::kTimeRunOut;
        break;
      case LOGIN_STATUS_LOGOUTING:
        SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        logout_serial = logout_.serial;
        then = Then::kLogout;
        break;
      default:
        SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        then = Then::kFailed;
        break;
    }
  }
  if (heartbeat_timer > 0) RemoveTimers({heartbeat_timer});
  switch (then) {
    case Then::kNothing:
      break;
    case Then::kFailLogin:
      LoginCallBackUser(cb, ud, serial, ReportedCode(kind, code), desc);
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, "");
      break;
    case Then::kReconnect: {
      NetworkEventCallBack(NETWORK_CONNECT_LOST, desc, "");
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation != generation_.load() || status_ != LOGIN_STATUS_SUCCESS) return;
        SetLoginStatusLocked(LOGIN_STATUS_RELOGINING);
        params_.traceId = CreateTraceId();
      }
      NetworkEventCallBack(NETWORK_LOGINING, desc, "");
      Reconnect(generation);
      break;
    }
    case Then::kRediscover:
      StartDiscoveryAfterBackoff(generation);
      break;
    case Then::kTimeRunOut:
      NetworkEventCallBack(NETWORK_RELOGIN_TIMEOUT, list_text, "");
      break;
    case Then::kLogout:
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, "");
      // No reply can come over a lost connection: end the logout now.
      FinishLogout(logout_serial, ReportedCode(kind, code), kLogoutNotOk, false);
      break;
    case Then::kFailed:
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, "");
      break;
  }
}

// ------------------------------------------------------------ heartbeat

void NetworkManager::SendHeartBeatDelay(uint64_t generation) {
  const std::string tag = GetTag();
  NM_LOG(kLogVerbose, "[{}]{}", tag, "qv_transport_sdk::NetworkManager::SendHeartBeatDelay");
  auto timers = Timers();
  if (!timers) return;
  std::weak_ptr<NetworkManager> weak = Weak();
  std::lock_guard<std::mutex> guard(lock_);
  // An error may have ended the session since the login was accepted; no heartbeat may start for
  // it then.
  if (generation != generation_.load() || status_ != LOGIN_STATUS_SUCCESS) return;
  // A repeated accepted reply replaces the running heartbeat.
  if (heartbeat_timer_id_ > 0) timers->RemoveTimer(heartbeat_timer_id_);
  heartbeat_timer_id_ = timers->AddTimer(
      heartbeat_.interval_ms,
      [weak, generation] {
        if (auto nm = weak.lock()) nm->SendHeartBeatRightNow(generation);
      },
      true);
  if (auto core = Core()) {
    // The reply limit is set before the check is switched on, so that the check does not begin
    // with an older limit.
    core->SetHeartBeatTimeout(heartbeat_.noresp_max_ms);
    core->SetHeartBeatCheck(true);
  }
}

void NetworkManager::SendHeartBeatRightNow(uint64_t generation) {
  NM_LOG(kLogVerbose, "[{}]SendHeartBeatRightNow()", GetTag());
  std::weak_ptr<NetworkManager> weak = Weak();
  // The timer only posts the beat. The generation is checked when the task runs, so that a beat
  // left over from an earlier login is not sent in a newer one.
  PostSendTask([weak, generation] {
    auto nm = weak.lock();
    if (!nm || generation != nm->generation_.load()) return;
    if (auto core = nm->Core()) core->PostHeartBeat();
  });
}

void NetworkManager::StopHeartBeat() {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Taking the id and setting it to zero under one lock means that of two callers only one
    // removes the timer; zero stands for no timer.
    id = heartbeat_timer_id_;
    heartbeat_timer_id_ = 0;
    if (auto core = Core()) core->SetHeartBeatCheck(false);
  }
  if (id > 0) RemoveTimers({id});
}

void NetworkManager::onRecvHeartBeatResp() {
  NM_LOG(kLogVerbose, "[{}]onRecvHeartBeat: success", GetTag());
}

void NetworkManager::onRecvHeartBeatTimeOutNotify() {
  NM_LOG(kLogError, "[{}]onRecvHeartBeat: timeOut", GetTag());
  const uint64_t generation = generation_.load();
  std::weak_ptr<NetworkManager> weak = Weak();
  PostSendTask([weak, generation] {
    auto nm = weak.lock();
    if (!nm) return;
    NM_LOG_AT(nm->logger_name_, kLogError, "[{}]onRecvHeartBeat: timeout, need reconnect.",
              nm->GetTag());
    nm->NetworkErrorStep(generation, ErrorCode::kReportAsIs, TRANSPORT_ERR_HEARTBEAT_TIMEOUT,
                         "onRecvHeartBeatTimeOutNotify");
  });
}

void NetworkManager::onRecvHeartBeatSendErrorNotify(int failureCount) {
  NM_LOG(kLogError, "[{}]onRecvHeartBeat: send error, code:{}, count:{}", GetTag(),
         TRANSPORT_ERR_HEARTBEAT_SEND, failureCount);
  const uint64_t generation = generation_.load();
  if (failureCount < kHeartbeatSendFailLimit) {
    SendHeartBeatRightNow(generation);
    return;
  }
  TransportError(generation, ErrorCode::kReportAsIs, TRANSPORT_ERR_HEARTBEAT_SEND,
                 "onRecvHeartBeatSendErrorNotify");
}

// ------------------------------------------------------------ reconnect

void NetworkManager::Reconnect(uint64_t generation) {
  const std::string tag = GetTag();
  TraceScope trace(logger_name_, "[" + tag + "]" + "qv_transport_sdk::NetworkManager::Reconnect");
  std::list<ServerAddr> servers;
  std::shared_ptr<Transport> transport;
  int64_t stale_discovery = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
    // A discovery scheduled by an earlier re-login must not hold this one back.
    stale_discovery = discovery_timer_id_;
    discovery_timer_id_ = 0;
    error_list_ = Json::Value(Json::arrayValue);
    servers = server_list_;
    transport = transport_;
    backoff_.Reset();
    last_discovery_start_ms_ = SteadyNowMs();
  }
  if (stale_discovery > 0) RemoveTimers({stale_discovery});
  StartReconnectTimer(generation);
  if (servers.empty() || !transport) {
    GetServerNodes(generation);
    return;
  }
  transport->tcp->ConnectServer(servers);
}

void NetworkManager::StartReconnectTimer(uint64_t generation) {
  auto timers = Timers();
  // Without a timer server no budget runs, and the re-login is not ended by time.
  if (!timers) return;
  std::weak_ptr<NetworkManager> weak = Weak();
  std::lock_guard<std::mutex> guard(lock_);
  if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
  const int32_t budget = reconnect_time_ms_.Get();
  NM_LOG(kLogInfo, "[{}] ReconnectTimer, {} ms", GetTag(), budget);
  if (reconnect_timer_id_ > 0) timers->RemoveTimer(reconnect_timer_id_);
  reconnect_timer_id_ = timers->AddTimer(
      budget,
      [weak, generation] {
        if (auto nm = weak.lock()) nm->ReconnectBudgetExpired(generation);
      },
      false);
}

void NetworkManager::StopReconnectTimer() {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = reconnect_timer_id_;
    reconnect_timer_id_ = 0;
  }
  if (id > 0) RemoveTimers({id});
}

void NetworkManager::ReconnectBudgetExpired(uint64_t generation) {
  const std::string tag = GetTag();
  std::shared_ptr<Transport> transport;
  int64_t discovery_timer = 0;
  bool report_now = false;
  uint64_t report_generation = 0;
  uint64_t cancelled_seq = 0;
  std::shared_ptr<libevent_http::HttpClientManager> http;
  libevent_http::HttpRequestId cancel = libevent_http::kNoHttpRequest;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only a re-login can run out of time.
    if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
    reconnect_timer_id_ = 0;
    NM_LOG(kLogError, "[{}] Reconnect, timeOut", tag);
    SetLoginStatusLocked(LOGIN_STATUS_RELOGINTIMEOUT);
    login_serial_number_ = 0;  // a late login reply must not revive it
    discovery_timer = discovery_timer_id_;
    discovery_timer_id_ = 0;
    transport = transport_;
    if (pending_discovery_seq_ != 0) {
      // The cancelled request reports its failure, which ends the re-login.
      cancelled_seq = pending_discovery_seq_;
      http = http_;
      cancel = pending_request_;
    } else {
      // Nothing else will report: end it here, and let nothing of the
      // abandoned attempt act afterwards.
      report_now = true;
      report_generation = ++generation_;
    }
  }
  if (discovery_timer > 0) RemoveTimers({discovery_timer});
  // Outside the lock: the engine's loop thread takes it in its completions.
  if (http && cancel != libevent_http::kNoHttpRequest) http->CancelRequest(cancel);
  if (transport) transport->tcp->CloseConnection();
  if (report_now) {
    TransportError(report_generation, ErrorCode::kReportAsIs, TRANSPORT_ERR_TIMEOUT,
                   kBudgetExpiredDesc);
    return;
  }
  // Should the cancelled request not report soon, report without it.
  auto timers = Timers();
  if (!timers) return;
  std::weak_ptr<NetworkManager> weak = Weak();
  timers->AddTimer(
      kCancelGraceMs,
      [weak, generation, cancelled_seq] {
        auto nm = weak.lock();
        if (!nm) return;
        uint64_t next = 0;
        {
          std::lock_guard<std::mutex> guard(nm->lock_);
          if (generation != nm->generation_.load() ||
              nm->status_ != LOGIN_STATUS_RELOGINTIMEOUT ||
              nm->pending_discovery_seq_ != cancelled_seq) {
            return;
          }
          nm->pending_discovery_seq_ = 0;
          nm->pending_request_ = libevent_http::kNoHttpRequest;
          next = ++nm->generation_;
        }
        nm->TransportError(next, ErrorCode::kReportAsIs, TRANSPORT_ERR_TIMEOUT, kBudgetExpiredDesc);
      },
      false);
}

}  // namespace qv_transport_sdk
