// The network manager's discovery of the server nodes and its login request
// to the chosen node.
#include "network_manager.h"

#include <sys/socket.h>

#include "common/log_text.h"
#include "common/url_component.h"
#include "frame_codec.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/http_client_manager.h"
#include "network_manager_internal.h"
#include "service_core.h"
#include "utils/json_helper.h"
#include "utils/time_helper.h"
#include "utils/timer_server.h"

namespace qv_transport_sdk {

// ------------------------------------------------------------ discovery

void NetworkManager::StartDiscoveryAfterBackoff(uint64_t generation) {
  int64_t wait = 0;
  auto timers = Timers();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
    if (discovery_timer_id_ > 0 || pending_discovery_seq_ != 0) {
      // One failure can be reported twice (a write that failed, then the
      // close of its connection): the discovery already under way or
      // scheduled serves both.
      NM_LOG(kLogVerbose, "[{}]server-node request already under way", GetTag());
      return;
    }
    const int64_t delay = backoff_.NextDelayMs();
    const int64_t since = SteadyNowMs() - last_discovery_start_ms_;
    wait = delay > since ? delay - since : 0;
    NM_LOG(kLogInfo, "[{}]next server-node request in {} ms (attempt {})", GetTag(), wait,
           backoff_.attempts());
    if (wait > 0 && timers) {
      std::weak_ptr<NetworkManager> weak = Weak();
      discovery_timer_id_ = timers->AddTimer(
          wait,
          [weak, generation] {
            auto nm = weak.lock();
            if (!nm) return;
            nm->PostSendTask([weak, generation] {
              auto self = weak.lock();
              if (!self) return;
              {
                std::lock_guard<std::mutex> guard(self->lock_);
                if (generation != self->generation_.load()) return;
                self->discovery_timer_id_ = 0;  // fired: also when the re-login ended meanwhile
                if (self->status_ != LOGIN_STATUS_RELOGINING) return;
              }
              self->GetServerNodes(generation);
            });
          },
          false);
      return;
    }
  }
  GetServerNodes(generation);
}

// Copies the callback and its user data under lock_ but calls it after the release, so that a
// callback which enters the manager again does not block on the mutex. With onlyWhileLogining set,
// the steps of a re-login are not reported.
void NetworkManager::ReportStep(int step, bool onlyWhileLogining) {
  FuncExeStepCallback cb = nullptr;
  void* ud = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (onlyWhileLogining && status_ != LOGIN_STATUS_LOGINING) return;
    cb = step_callback_;
    ud = login_userdata_;
  }
  if (cb) cb(step, nullptr, ud);
}

int NetworkManager::GetServerNodes(uint64_t generation) {
  const std::string tag = GetTag();
  NM_LOG(kLogVerbose, "[{}]Login:GetServerNodes", tag);
  ReportStep(kStepDiscovery, true);
  LoginParams params;
  std::string gateway;
  int32_t connect_timeout = 0;
  int32_t timeout = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return TRANSPORT_OK;
    params = params_;
    gateway = api_gateway_;
    connect_timeout = http_connect_timeout_ms_;
    timeout = http_timeout_ms_;
    last_discovery_start_ms_ = SteadyNowMs();
  }
  const std::string trace_id = params.traceId;
  NM_LOG(kLogInfo,
         "[{}][{}]Login:GetServerNodes connect_timeout_ms:{}, timeout_ms:{}, authType:{}|sig:{}|"
         "authen:{}|traceid {}",
         tag, LogText(trace_id), connect_timeout, timeout, params.authType, MaskSecret(params.sig),
         MaskSecret(params.auth), LogText(trace_id));
  // Characters that would end the path segment or the query value are
  // percent-encoded, so that the whole sig reaches the gateway as its value.
  const std::string path = "/v2/lumora/appid/" + EncodeUrlComponent(params.appId) +
                           "/ap/access/get?sig=" + EncodeUrlComponent(params.sig);
  Json::Value body(Json::objectValue);
  body["accType"] = module_type_;
  body["uId"] = params.userId;
  const std::map<std::string, std::string> headers{{"Authorization", params.auth},
                                                   {"X-TraceId", trace_id}};
  std::weak_ptr<NetworkManager> weak = Weak();
  AsyncHttpRequest(
      generation, trace_id, gateway, path, "POST", headers, JsonToString(body),
      [weak, generation, trace_id](int result, const std::string& res_body,
                                   const std::string& desc) {
        auto nm = weak.lock();
        if (!nm) return;
        NM_LOG_AT(nm->logger_name_, kLogInfo,
                  "[{}][{}]Login: getconnector response http: status={}, resbody={}, desc={}",
                  nm->GetTag(), nm->LogText(trace_id), result, nm->LogText(res_body), nm->LogText(desc));
        nm->HandleGetServerNodeResp(generation, result, res_body, desc);
      });
  return TRANSPORT_OK;
}

void NetworkManager::AsyncHttpRequest(
    uint64_t generation, const std::string& traceId, const std::string& baseUrl,
    const std::string& path, const std::string& method,
    const std::map<std::string, std::string>& headers, const std::string& body,
    std::function<void(int, const std::string&, const std::string&)> done) {
  const std::string tag = GetTag();
  std::shared_ptr<libevent_http::HttpClientManager> http;
  std::string family;
  int32_t connect_timeout = 0;
  int32_t timeout = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return;
    http = http_;
    family = http_type_.Get();
    connect_timeout = http_connect_timeout_ms_;
    timeout = http_timeout_ms_;
  }
  if (!http) {
    auto created = std::make_shared<libevent_http::HttpClientManager>(logger_name_, tag_);
    if (family == "ipv4") created->SetAddressFamily(AF_INET);
    if (family == "ipv6") created->SetAddressFamily(AF_INET6);
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return;  // `created` stops on this thread
    if (!http_) http_ = created;
    http = http_;
  }
  const int64_t start = SteadyNowMs();
  const std::map<std::string, std::string> header_copy = headers;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    seq = ++discovery_seq_;
    pending_discovery_seq_ = seq;
    pending_request_ = libevent_http::kNoHttpRequest;
  }
  NM_LOG(kLogInfo, "[{}][{}][libevent] connect_timeout:{}, timeout:{}, {} Url:{}{} \r\n Body:{}", tag,
         LogText(traceId), connect_timeout, timeout, method, LogText(baseUrl), LogText(path), LogText(body));
  std::weak_ptr<NetworkManager> weak = Weak();
  auto wrapped = [weak, seq, start, traceId, done](int code, const std::string& report,
                                                   const std::string& res_body) {
    auto nm = weak.lock();
    if (!nm) return;
    {
      std::lock_guard<std::mutex> guard(nm->lock_);
      if (nm->pending_discovery_seq_ == seq) {
        nm->pending_discovery_seq_ = 0;
        nm->pending_request_ = libevent_http::kNoHttpRequest;
      }
    }
    NM_LOG_AT(nm->logger_name_, kLogDebug,
              "[{}][{}][libevent][resp][{}ms] AsyncHttpRequest response:code={},desc={}, data={}",
              nm->GetTag(), nm->LogText(traceId), SteadyNowMs() - start, code, nm->LogText(report),
              nm->LogText(res_body));
    int result = code != 0 ? TRANSPORT_ERR_HTTP : TRANSPORT_OK;
    if (code == libevent_http::kHttpErrInvalidHeader) result = TRANSPORT_ERR_INVALID_PARAMS;
    done(result, res_body, report);
  };
  const libevent_http::HttpRequestId handle = http->AddRequest(
      traceId, baseUrl + path, header_copy, body, wrapped, 0, connect_timeout, timeout);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pending_discovery_seq_ != seq) return;  // already completed
    if (handle != libevent_http::kNoHttpRequest) {
      pending_request_ = handle;
      return;
    }
    pending_discovery_seq_ = 0;
  }
  // A stopped engine takes no request and never reports: fail it here.
  done(TRANSPORT_ERR_HTTP, std::string(), "http engine stopped");
}

void NetworkManager::HandleGetServerNodeResp(uint64_t generation, int result,
                                             const std::string& body, const std::string& desc) {
  const std::string tag = GetTag();
  if (result != TRANSPORT_OK) {
    TransportError(generation, ErrorCode::kReportAsIs, result, desc);
    return;
  }
  const ServerNodeReply reply = ParseServerNodeReply(body, desc);
  if (reply.data_ok) {
    if (reply.srcip) {
      if (generation == generation_.load()) SetSrcIp(*reply.srcip);
    } else {
      NM_LOG(kLogWarn, "[{}]Login: not found json key srcip", tag);
    }
  }
  if (reply.code != 0) {
    NM_LOG(kLogError, "[{}]{}", tag, LogText(reply.message));
    TransportError(generation, ErrorCode::kReportAsIs, reply.code, body);
    return;
  }
  std::list<ServerAddr> servers;
  NM_LOG(kLogDebug, "[{}]================ServerInfo=====================", tag);
  for (const auto& s : reply.servers) {
    ServerAddr addr;
    addr.ip = s.first;
    addr.port = s.second;
    servers.push_back(addr);
    NM_LOG(kLogDebug, "[{}] addr:[{}:{}]", tag, PeerText(s.first), s.second);
  }
  NM_LOG(kLogDebug, "[{}]===============================================", tag);
  if (reply.skipped > 0) {
    NM_LOG(kLogWarn, "[{}]Login: {} unusable connectors skipped", tag, reply.skipped);
  }
  std::shared_ptr<Transport> transport;
  LoginStatus status;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return;
    status = status_;
    if (status == LOGIN_STATUS_LOGINING || status == LOGIN_STATUS_RELOGINING) {
      server_list_ = servers;
      transport = transport_;
    }
  }
  if (status == LOGIN_STATUS_RELOGINTIMEOUT) {
    // The budget ran out while this request was under way.
    TransportError(generation, ErrorCode::kReportAsIs, TRANSPORT_ERR_TIMEOUT, kBudgetExpiredDesc);
    return;
  }
  if (!transport) return;
  ReportStep(kStepServerList, true);
  transport->tcp->ConnectServer(servers);
}

// ------------------------------------------------------------ login request

int NetworkManager::SendLoginReq(uint64_t generation) {
  auto core = Core();
  if (!core) return TRANSPORT_ERR_NOT_CONNECTED;
  LoginRequestInput in;
  uint32_t serial = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return TRANSPORT_ERR_NOT_CONNECTED;
    // A repeat queued before the budget ran out must not start a login again.
    if (status_ != LOGIN_STATUS_LOGINING && status_ != LOGIN_STATUS_RELOGINING) {
      return TRANSPORT_ERR_NOT_LOGIN;
    }
    in.params = params_;
    in.device = device_;
    in.network_type = network_type_;
    in.token = token_;
    in.module_type = module_type_;
    if (login_serial_number_ == 0) login_serial_number_ = core->GetNextSerialNumber();
    serial = login_serial_number_;
  }
  char stamp[qv_framework::kLocalTimeStringSize] = {0};
  GetLocalTimeString(stamp);
  in.timestamp = stamp;
  const uint32_t mode = in.token.empty() ? 1 : 2;
  const std::string tag = GetTag();
  NM_LOG(kLogInfo,
         "[{}][{}]Login: SendLoginReq accType:{},app_id_:{},sig:{},user_id_:{},user_name_:{},"
         "auth_type:{},login_mode:{},token:{},app_version_:{},imei_:{},device_type_:{},"
         "sub_device_:{},network_type_:{},date:{},device_id_:{}",
         tag, LogText(in.params.traceId), LogText(in.module_type), LogText(in.params.appId),
         MaskSecret(in.params.sig), LogText(in.params.userId), LogText(in.params.userName), mode, mode,
         MaskSecret(in.token), LogText(in.device.app_version_), LogText(in.device.imei_),
         in.device.device_type_, LogText(in.device.sub_device_), in.network_type, in.timestamp,
         LogText(in.device.device_id_));
  const auth::LoginInner request = BuildLoginRequest(in);
  FrameBuffer frame;
  if (EncodeFrame(frame, &request) != kFrameOk) return TRANSPORT_ERR_ENCODE;
  ReportStep(kStepLoginRequest, false);
  core->SetTag(tag);
  return core->SerializeSendMsg(&serial, in.params.traceId, kMsgTypeTransportSdk, kSubTypeLogin,
                                reinterpret_cast<const char*>(frame.data()), frame.length(), "",
                                true, 0, nullptr, false, nullptr, nullptr);
}

}  // namespace qv_transport_sdk
