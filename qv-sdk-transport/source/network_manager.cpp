#include "network_manager.h"


#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "Login.pb.h"
#include "LoginResp.pb.h"
#include "Logout.pb.h"
#include "common/log_text.h"
#include "common/mask.h"
#include "common/url_component.h"
#include "frame_codec.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/http_client_manager.h"
#include "network_manager_log.h"
#include "service_core.h"
#include "utils/json_helper.h"
#include "utils/string_convert.h"
#include "utils/time_helper.h"
#include "utils/timer_server.h"

namespace qv_transport_sdk {

namespace {

// The server's codes of the login reply.
constexpr int KICKED_OFF_CODE = 100019;
constexpr int LOGIN_ACCEPTED_CODE = 101009;
// Login progress steps reported to the step callback.
constexpr int kStepDiscovery = 0;
constexpr int kStepServerList = 1;
constexpr int kStepLoginRequest = 2;
constexpr int kStepLoginAccepted = 3;
// Failed heartbeat writes in a row that end the connection.
constexpr int kHeartbeatSendFailLimit = 2;
// The service core gives a logout request 5000 ms and scans every 200 ms;
// past that its reply can no longer be matched.
constexpr int64_t kLogoutReplyTimeoutMs = 5000 + 200;
// After the budget expires a cancelled discovery should report at once; this
// long at most it may take before the expiry reports by itself.
constexpr int64_t kCancelGraceMs = 2000;
constexpr size_t kErrorListKeep = 10;
constexpr size_t kErrorTextKeep = 4096;  // bytes of each error the list keeps

const char* const kBudgetExpiredDesc = "Reconnect, timeOut";
const char* const kLogoutOk = "logout ok";
const char* const kLogoutNotOk = "logout not 200 ok";

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsSigValueEnd(char c) {
  switch (c) {
    case '&': case '"': case '\'': case ' ': case '#': case '\\': case ',': case '}':
    case '\r': case '\n': case '\t': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Signatures inside URLs ("...?sig=..." or "&sig=...") anywhere in a text,
// e.g. in the engine's report, replaced by the library's mask.
std::string MaskSignatures(const std::string& text) {
  static const std::string kKey = "sig=";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(kKey, pos);
    if (hit == std::string::npos) break;
    const bool at_param = hit == 0 || text[hit - 1] == '?' || text[hit - 1] == '&';
    size_t value = hit + kKey.size();
    if (!at_param) {
      out.append(text, pos, value - pos);
      pos = value;
      continue;
    }
    if (const size_t mark = MaskTokenLength(text, value)) {  // masked already
      out.append(text, pos, value + mark - pos);
      pos = value + mark;
      continue;
    }
    size_t end = value;
    while (end < text.size() && !IsSigValueEnd(text[end])) ++end;
    out.append(text, pos, value - pos);
    out.append(MaskSecret(std::string_view(text).substr(value, end - value)));
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Reports the events of one transport, tagged with the login generation it
// was made for, so that a replaced transport never acts on a newer login.
class NetworkManager::TransportLink : public TcpEventHandler {
 public:
  TransportLink(std::weak_ptr<NetworkManager> owner, uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}

  void onConnected(const char* localIp, int localPort, const char* remoteIp,
                   int remotePort) override {
    if (auto nm = Current()) {
      nm->TransportConnected(generation_, localIp ? localIp : "", static_cast<uint16_t>(localPort),
                             remoteIp ? remoteIp : "", static_cast<uint16_t>(remotePort));
    }
  }
  void onError(int code, std::string& desc) override {
    if (auto nm = owner_.lock()) {
      NM_LOG_AT(nm->logger_name_, kLogVerbose, "[{}]onError: code={},desc={}", nm->GetTag(), code,
                desc);
      if (Stale(*nm)) return;
      nm->TransportError(generation_, code, desc);
    }
  }
  void onClose(int code) override {
    if (auto nm = owner_.lock()) {
      NM_LOG_AT(nm->logger_name_, kLogVerbose, "[{}]onClose: code={}", nm->GetTag(), code);
      if (Stale(*nm)) return;
      nm->TransportError(generation_, code, "onClosed");
    }
  }
  void onMessageV2(std::vector<char>& frame) override {
    if (auto nm = owner_.lock()) nm->TransportFrame(generation_, frame);
  }
  bool ReadPaused() override {
    auto nm = owner_.lock();
    return nm && nm->ReadPaused();
  }

 private:
  // A replaced transport's events are dropped here, on its loop thread,
  // rather than queued: nothing would act on them, and this loop thread must
  // not wait for room in a queue while its owner joins it.
  bool Stale(const NetworkManager& nm) const { return generation_ != nm.generation_.load(); }
  std::shared_ptr<NetworkManager> Current() const {
    auto nm = owner_.lock();
    return nm && !Stale(*nm) ? nm : nullptr;
  }

  std::weak_ptr<NetworkManager> owner_;
  const uint64_t generation_;
};

struct NetworkManager::Transport {
  std::unique_ptr<TransportLink> link;
  TcpTransport* tcp = nullptr;
  // The transport goes first: destroying it joins its loop thread, after
  // which nothing calls the link any more.
  ~Transport() { DestroyTcpTransport(tcp); }
};

NetworkManager::NetworkManager(NetworkManagerContext context)
    : core_(std::move(context.core)),
      timers_(std::move(context.timers)),
      logger_name_(std::move(context.logger_name)),
      module_type_(std::move(context.module_type)),
      tag_(std::move(context.tag)) {
  // Held by the filter itself, so a line logged while this manager goes
  // away is still masked.
  log_filter_id_ = qv_framework::AddLoggerTextFilter(
      logger_name_, [credentials = credentials_, session = session_](std::string_view text) {
        return session->Mask(credentials->Mask(text));
      });
}

NetworkManager::~NetworkManager() {
  UnInit();
  qv_framework::RemoveLoggerTextFilter(logger_name_, log_filter_id_);
}

// By value first: the pattern masker stops a sig at characters such as ','
// and would leave the rest of a held value where the value masker no longer
// finds it whole.
std::string NetworkManager::MaskCredentials(const std::string& text) const {
  return MaskSignatures(credentials_->Mask(text));
}

std::string NetworkManager::MaskForCaller(const std::string& text) const {
  return MaskSignatures(credentials_->Mask(session_->Mask(text)));
}

std::shared_ptr<ServiceCore> NetworkManager::Core() const { return core_.lock(); }

std::shared_ptr<qv_framework::TimerServer> NetworkManager::Timers() const {
  return timers_.lock();
}

std::weak_ptr<NetworkManager> NetworkManager::Weak() { return weak_from_this(); }

void NetworkManager::SetTag(const std::string& tag) {
  // The HTTP engine keeps the tag it was made with.
  std::lock_guard<std::mutex> guard(tag_lock_);
  tag_ = tag;
}

std::string NetworkManager::GetTag() const {
  std::lock_guard<std::mutex> guard(tag_lock_);
  return tag_;
}

int NetworkManager::Init() {
  if (initialised_.load()) return TRANSPORT_ERR_ALREADY_INIT;
  NM_LOG(kLogVerbose, "[{}]NetworkManager::Init Start", GetTag());
  initialised_.store(true);
  NM_LOG(kLogVerbose, "[{}]NetworkManager::Init Success", GetTag());
  return TRANSPORT_OK;
}

void NetworkManager::UnInit() {
  if (!initialised_.load()) return;
  NM_LOG(kLogDebug, "[{}]NetworkManager::UnInit Start", GetTag());
  std::vector<int64_t> timers;
  std::shared_ptr<libevent_http::HttpClientManager> http;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SetLoginStatusLocked(LOGIN_STATUS_NO);
    ++generation_;
    timers = TakeTimersLocked();
    if (logout_.timer_id > 0) timers.push_back(logout_.timer_id);
    logout_ = PendingLogout{};
    login_result_pending_ = false;
    login_serial_number_ = 0;
    pending_request_ = libevent_http::kNoHttpRequest;
    pending_discovery_seq_ = 0;
    http = std::move(http_);
    transport = std::move(transport_);
  }
  RemoveTimers(timers);
  if (auto core = Core()) core->SetHeartBeatCheck(false);
  http.reset();
  if (transport) transport->tcp->CloseConnection();
  transport.reset();
  initialised_.store(false);
  NM_LOG(kLogDebug, "[{}]NetworkManager::UnInit Success", GetTag());
}

// ---------------------------------------------------------------- settings

int NetworkManager::SetApiGateWay(const std::string& url) {
  NM_LOG(kLogInfo, "[{}][API]SetApiGateWay({})", GetTag(), MaskSignatures(url));
  if (url.empty()) return TRANSPORT_ERR_INVALID_PARAMS;
  std::lock_guard<std::mutex> guard(lock_);
  api_gateway_ = url;
  return TRANSPORT_OK;
}

void NetworkManager::SetRequestHttpType(const std::string& type, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestHttpType(type:{},source:{})", GetTag(), type, source);
  std::lock_guard<std::mutex> guard(lock_);
  http_type_.Set(type, source);
}

void NetworkManager::SetRequestHttpConnectTimeout(int64_t ms, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestHttpConnectTimeout(timeout:{},source:{})", GetTag(), ms,
         source);
  if (ms < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  http_connect_timeout_ms_ = ClampToInt32(ms);
}

void NetworkManager::SetRequestHttpTimeout(int64_t ms, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestHttpTimeout(timeout:{},source:{})", GetTag(), ms, source);
  if (ms < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  http_timeout_ms_ = ClampToInt32(ms);
}

void NetworkManager::SetRequestTCPConnectTimeout(int64_t ms) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestTCPConnectTimeout(timeout:{})", GetTag(), ms);
  if (ms < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  tcp_connect_timeout_ms_ = ClampToInt32(ms);
}

void NetworkManager::SetNetworkType(int type) {
  NM_LOG(kLogInfo, "[{}][API]SetNetworkType[networkType:{}]", GetTag(), NetworkTypeName(type));
  std::lock_guard<std::mutex> guard(lock_);
  network_type_ = type;
}

void NetworkManager::SetUserDeviceInfo(const char* appVersion, int deviceType,
                                       const char* subDevice, const char* imei,
                                       const char* deviceId) {
  DeviceInfo info{appVersion ? appVersion : "", deviceType, subDevice ? subDevice : "",
                  imei ? imei : "", deviceId ? deviceId : ""};
  NM_LOG(kLogInfo,
         "[{}][API]SetUserDeviceInfo[app_version:{}|deviceType:{}|subDevice:{}|imei:{}|device_id:{}]",
         GetTag(), info.app_version_, info.device_type_, info.sub_device_, info.imei_,
         info.device_id_);
  std::lock_guard<std::mutex> guard(lock_);
  device_ = std::move(info);
}

void NetworkManager::SetReconnectCount(int64_t count, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetReconnectCount[count:{},source:{}]", GetTag(), count, source);
  const std::optional<int32_t> budget = BudgetFromCount(count);
  if (!budget) {
    NM_LOG(kLogWarn, "[{}]SetReconnectCount: negative count ignored", GetTag());
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  reconnect_time_ms_.Set(*budget, source);
}

void NetworkManager::SetReconnectTimeout(int64_t ms, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetReconnectTimeout[timeout_ms:{},source:{}]", GetTag(), ms, source);
  const std::optional<int32_t> budget = BudgetFromTimeout(ms);
  if (!budget) {
    NM_LOG(kLogWarn, "[{}]SetReconnectTimeout: negative time ignored", GetTag());
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  reconnect_time_ms_.Set(*budget, source);
}

void NetworkManager::SetSrcIp(const std::string& ip) {
  NM_LOG(kLogInfo, "[{}][API]SetSrcIp({})", GetTag(), PeerText(ip));
  std::lock_guard<std::mutex> guard(lock_);
  src_ip_ = ip;
}

void NetworkManager::ApplySdkConfig(const SdkConfig& c, int32_t source) {
  if (c.apiGateWay) SetApiGateWay(*c.apiGateWay);
  if (c.requestHttpType) SetRequestHttpType(*c.requestHttpType, source);
  if (c.requestHttpTimeout) SetRequestHttpTimeout(*c.requestHttpTimeout, source);
  if (c.requestHttpConnectTimeout) SetRequestHttpConnectTimeout(*c.requestHttpConnectTimeout, source);
  if (c.reconnectMaxCount) SetReconnectCount(*c.reconnectMaxCount, source);
  if (c.reconnectMaxTimeout) SetReconnectTimeout(*c.reconnectMaxTimeout, source);
  if (c.tcpConnectTimeout) SetRequestTCPConnectTimeout(*c.tcpConnectTimeout);
  if (c.reconnectTotalTime) SetReconnectTimeout(*c.reconnectTotalTime, source);
}

int NetworkManager::RegisterFuncExeStepCallback(FuncExeStepCallback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  step_callback_ = callback;
  return TRANSPORT_OK;
}

int NetworkManager::RegisterObserverEvent(int key, ObserverEventCallback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  observers_[key] = callback;
  return key;
}

int NetworkManager::UnRegisterObserverEvent(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(observers_.erase(key));
}

NetworkManager::Snapshot NetworkManager::GetSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  Snapshot s;
  s.status = status_;
  s.api_gateway = api_gateway_;
  s.http_type = http_type_.Get();
  s.http_type_source = http_type_.Source();
  s.http_connect_timeout_ms = http_connect_timeout_ms_;
  s.http_timeout_ms = http_timeout_ms_;
  s.tcp_connect_timeout_ms = tcp_connect_timeout_ms_;
  s.reconnect_time_ms = reconnect_time_ms_.Get();
  s.reconnect_time_source = reconnect_time_ms_.Source();
  s.heartbeat_interval_ms = heartbeat_.interval_ms;
  s.heartbeat_noresp_max_ms = heartbeat_.noresp_max_ms;
  s.network_type = network_type_;
  s.device = device_;
  s.token = token_;
  s.src_ip = src_ip_;
  s.server_count = server_list_.size();
  s.heartbeat_timer = heartbeat_timer_id_ > 0;
  s.reconnect_timer = reconnect_timer_id_ > 0;
  s.discovery_timer = discovery_timer_id_ > 0;
  s.has_transport = transport_ != nullptr;
  s.has_http_engine = http_ != nullptr;
  s.observer_count = observers_.size();
  return s;
}

// ------------------------------------------------------------ status, posts

LoginStatus NetworkManager::GetLoginStatus() {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

void NetworkManager::SetLoginStatus(LoginStatus status) {
  std::lock_guard<std::mutex> guard(lock_);
  SetLoginStatusLocked(status);
}

void NetworkManager::SetLoginStatusLocked(LoginStatus status) {
  status_ = status;
  NM_LOG(kLogInfo, "[{}]SetLoginStatus: {}", GetTag(), LoginStatusName(status));
}

void NetworkManager::PostSendTask(std::function<void()> task) {
  if (auto core = Core()) core->PostSendTask(std::move(task));
}

void NetworkManager::PostRecvTask(std::function<void()> task, uint32_t serialNumber) {
  if (auto core = Core()) core->PostRecvTask(std::move(task), serialNumber);
}

std::vector<int64_t> NetworkManager::TakeTimersLocked() {
  std::vector<int64_t> ids;
  for (int64_t* id : {&heartbeat_timer_id_, &reconnect_timer_id_, &discovery_timer_id_}) {
    if (*id > 0) ids.push_back(*id);
    *id = 0;
  }
  return ids;
}

void NetworkManager::RemoveTimers(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  auto timers = Timers();
  if (!timers) return;
  for (int64_t id : ids) timers->RemoveTimer(id);
}

void NetworkManager::TrimErrorListLocked() {
  while (error_list_.size() > kErrorListKeep) {
    Json::Value removed;
    error_list_.removeIndex(0, &removed);
  }
}

void NetworkManager::AppendErrorLocked(const std::string& desc) {
  TrimErrorListLocked();
  // A reply body can be megabytes; the list keeps ten of them for the
  // re-login time-out event.
  error_list_.append(BoundedText(MaskCredentials(desc), kErrorTextKeep));
}

// ------------------------------------------------------------ transport

bool NetworkManager::IsConnected() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  return transport && transport->tcp->IsConnected();
}

int NetworkManager::SendData(const char* data, int length) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  if (!transport || !transport->tcp->IsConnected()) return TRANSPORT_ERR_NOT_CONNECTED;
  return transport->tcp->SendData(data, length);
}

bool NetworkManager::WriteBacklogged() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  return transport && transport->tcp->WriteBacklogged();
}

bool NetworkManager::WaitForWriteRoom() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  return !transport || transport->tcp->WaitForWriteRoom();  // waits without the lock
}

void NetworkManager::ResumeReading() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  if (transport) transport->tcp->ResumeReading();
}

void NetworkManager::CloseConnection() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    transport = transport_;
  }
  if (transport) transport->tcp->CloseConnection();
}

void NetworkManager::onConnected(const char* localIp, int localPort, const char* remoteIp,
                                 int remotePort) {
  TransportConnected(generation_.load(), localIp ? localIp : "", static_cast<uint16_t>(localPort),
                     remoteIp ? remoteIp : "", static_cast<uint16_t>(remotePort));
}

void NetworkManager::onError(int code, std::string& desc) {
  NM_LOG(kLogVerbose, "[{}]onError: code={},desc={}", GetTag(), code, desc);
  onNetworkError(code, desc);
}

void NetworkManager::onClose(int code) {
  NM_LOG(kLogVerbose, "[{}]onClose: code={}", GetTag(), code);
  onNetworkError(code, "onClosed");
}

void NetworkManager::onMessage(const char* data, int length) {
  NM_LOG(kLogVerbose, "[{}]NetworkManager::onMessage(),data={}", GetTag(), length);
  if (auto core = Core()) core->onMessageRecv(data, length);
}

void NetworkManager::onMessageV2(std::vector<char>& frame) {
  TransportFrame(generation_.load(), frame);
}

void NetworkManager::TransportFrame(uint64_t generation, std::vector<char>& frame) {
  NM_LOG(kLogVerbose, "[{}]NetworkManager::onMessage(),data={}", GetTag(), frame.size());
  if (generation != generation_.load()) return;  // a replaced transport
  // The frame's bytes move on to the receive thread: no copy. The transport
  // asks ReadPaused next and holds back the rest while the receive side is full.
  if (auto core = Core()) core->onMessageRecvV2(frame);
}

bool NetworkManager::ReadPaused() {
  auto core = Core();
  return core && core->RecvPaused();
}

void NetworkManager::TransportConnected(uint64_t generation, const std::string& localIp,
                                        uint16_t localPort, const std::string& remoteIp,
                                        uint16_t remotePort) {
  std::weak_ptr<NetworkManager> weak = Weak();
  PostSendTask([weak, generation, localIp, localPort, remoteIp, remotePort] {
    auto nm = weak.lock();
    if (!nm) return;
    NM_LOG_AT(nm->logger_name_, kLogInfo, "[{}]onConnected: local[{}:{}], remote[{}:{}]",
              nm->GetTag(), localIp, localPort, remoteIp, remotePort);
    LoginStatus status;
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> guard(nm->lock_);
      if (generation != nm->generation_.load()) return;
      status = nm->status_;
      transport = nm->transport_;
    }
    if (status != LOGIN_STATUS_LOGINING && status != LOGIN_STATUS_RELOGINING) {
      // Nothing waits for this connection any more.
      if (transport) transport->tcp->CloseConnection();
      return;
    }
    const int r = nm->SendLoginReq(generation);
    if (r == TRANSPORT_OK) return;
    bool failed_login = false;
    LoginCallback cb = nullptr;
    void* ud = nullptr;
    uint32_t serial = 0;
    {
      std::lock_guard<std::mutex> guard(nm->lock_);
      if (generation != nm->generation_.load()) return;
      nm->TrimErrorListLocked();
      if (nm->status_ == LOGIN_STATUS_LOGINING) {
        nm->SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        failed_login = true;
        if (nm->login_result_pending_) {
          cb = nm->login_callback_;
          ud = nm->login_userdata_;
          nm->login_result_pending_ = false;
        }
        serial = nm->session_serial_;
      }
    }
    if (failed_login) {
      nm->NetworkEventCallBack(NETWORK_LOGIN_FAILED, "SendLoginReq Failed error:" + std::to_string(r),
                               "connector " + remoteIp + ":" + std::to_string(remotePort));
      nm->LoginCallBackUser(cb, ud, serial, r, "SendLoginReq Failed");
    } else {
      nm->StartDiscoveryAfterBackoff(generation);
    }
    NM_LOG_AT(nm->logger_name_, kLogError, "[{}]Login: sendLoginReq() error, reason={}",
              nm->GetTag(), r);
  });
}

void NetworkManager::TransportError(uint64_t generation, int code, const std::string& desc) {
  std::weak_ptr<NetworkManager> weak = Weak();
  PostSendTask([weak, generation, code, desc] {
    if (auto nm = weak.lock()) nm->NetworkErrorStep(generation, code, desc);
  });
}

void NetworkManager::onNetworkError(int code, const std::string& desc) {
  TransportError(generation_.load(), code, desc);
}

// ------------------------------------------------------------ login, logout

int NetworkManager::Login(uint32_t* serialNumber, const LoginParams& params, LoginCallback callback,
                          void* userdata) {
  const std::string tag = GetTag();
  TraceScope trace(logger_name_, "[" + tag + "] " + "qv_transport_sdk::NetworkManager::Login");
  const uint32_t serial = serialNumber ? *serialNumber : 0;
  {
    DeviceInfo device;
    int32_t network = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      device = device_;
      network = network_type_;
    }
    NM_LOG(kLogVerbose,
           "[{}][{}][API]Login: [serialNumber:{}|userId:{}|userName:{}|appId:{}|sig:{}|auth:{}|"
           "authType:{}|appVersion:{}|deviceType:{}|subDevice:{}|imei:{}|network:{}|user_data:{}]",
           tag, params.traceId, serial, params.userId, params.userName, params.appId,
           MaskSecret(params.sig), MaskSecret(params.auth), params.authType, device.app_version_,
           DeviceTypeName(device.device_type_), device.sub_device_, device.imei_,
           NetworkTypeName(network), userdata);
  }

  uint64_t generation = 0;
  uint64_t transport_number = 0;
  std::vector<int64_t> timers;
  std::shared_ptr<Transport> old_transport;
  int32_t tcp_timeout = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (status_ == LOGIN_STATUS_LOGINING || status_ == LOGIN_STATUS_RELOGINING) {
      guard.unlock();
      NM_LOG(kLogWarn, "[{}]status is Logining..., return", tag);
      return TRANSPORT_ERR_LOGINING;
    }
    if (status_ == LOGIN_STATUS_SUCCESS) {
      guard.unlock();
      NM_LOG(kLogWarn, "[{}]It Has Been Logged in successfully, return", tag);
      if (callback) {
        LoginCallBackUser(callback, userdata, serial, TRANSPORT_OK, "Already Login Success");
      }
      return TRANSPORT_OK;
    }
    error_list_ = Json::Value(Json::arrayValue);
    token_.clear();
    SetLoginStatusLocked(LOGIN_STATUS_LOGINING);
    generation = ++generation_;
    transport_number = ++transport_count_;
    timers = TakeTimersLocked();
    old_transport = std::move(transport_);
    params_ = params;
    credentials_->Set({params.sig, params.auth});
    session_serial_ = serial;
    login_serial_number_ = serial;
    login_callback_ = callback;
    login_userdata_ = userdata;
    login_result_pending_ = true;
    pending_request_ = libevent_http::kNoHttpRequest;
    pending_discovery_seq_ = 0;
    backoff_.Reset();
    tcp_timeout = tcp_connect_timeout_ms_;
  }
  RemoveTimers(timers);
  if (auto core = Core()) core->SetHeartBeatCheck(false);
  {
    // Queued before the new transport exists: whatever the receive thread
    // takes before this task came over an earlier connection.
    std::weak_ptr<NetworkManager> weak = Weak();
    PostRecvTask(
        [weak, transport_number] {
          if (auto nm = weak.lock()) nm->recv_transport_count_.store(transport_number);
        },
        0);
  }
  NetworkEventCallBack(NETWORK_LOGIN_START, "Login Function", "traceid:" + params.traceId);

  old_transport.reset();  // joins the old loop thread unless a step still holds it
  auto transport = std::make_shared<Transport>();
  transport->link = std::make_unique<TransportLink>(Weak(), generation);
  transport->tcp = CreateTcpTransport(logger_name_, tag);
  transport->tcp->RegisteredEvents(transport->link.get());
  NM_LOG(kLogVerbose, "[{}]Login create new tcp instance, only support tcp", tag);
  transport->tcp->SetConnectTimeOut(tcp_timeout);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return TRANSPORT_OK;  // ended meanwhile
    transport_ = transport;
  }
  if (auto core = Core()) core->SetLoginSerialNumber(serial);
  GetServerNodes(generation);
  return TRANSPORT_OK;
}

int NetworkManager::Logout(uint32_t* serialNumber, const std::string& traceId,
                           LoginCallback callback, void* userdata) {
  const std::string tag = GetTag();
  const uint32_t serial = serialNumber ? *serialNumber : 0;
  NM_LOG(kLogVerbose, "[{}][{}][API]Logout(serialNumber:{},user_data:{})", tag, traceId, serial,
         userdata);
  auto core = Core();
  if (core) {
    core->SetLogoutSerialNumber(serial);
    core->SetLoginSerialNumber(0);
  }
  const bool connected = IsConnected();
  LoginCallback abandoned_cb = nullptr;
  void* abandoned_ud = nullptr;
  uint32_t abandoned_serial = 0;
  bool abandoned = false;
  bool queue_request = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (connected && status_ == LOGIN_STATUS_SUCCESS) {
      queue_request = true;
      SetLoginStatusLocked(LOGIN_STATUS_LOGOUTING);
      logout_ = PendingLogout{serial, callback, userdata, 0, traceId};
    } else {
      if (status_ == LOGIN_STATUS_LOGINING && login_result_pending_) {
        abandoned = true;
        abandoned_cb = login_callback_;
        abandoned_ud = login_userdata_;
        abandoned_serial = session_serial_;
        login_result_pending_ = false;
      }
    }
  }
  if (!queue_request) {
    NM_LOG(kLogError,
           "[{}][{}]Logout(serial_number:{})SDK No TcpConnect or Not Login Success(MayBe Network "
           "Disconnection After Successful Login)",
           tag, traceId, serial);
    Teardown();
    if (abandoned) {
      LoginCallBackUser(abandoned_cb, abandoned_ud, abandoned_serial, TRANSPORT_ERR_NOT_LOGIN,
                        "Login abandoned by logout");
    }
    return TRANSPORT_ERR_NOT_LOGIN;
  }

  auth::LogoutInner request;
  FrameBuffer frame;
  int r = TRANSPORT_OK;
  if (EncodeFrame(frame, &request) != kFrameOk) {
    NM_LOG(kLogError, "[{}][{}]Logout(serial_number:{}) Protobuf Encode Error", tag, traceId,
           serial);
    r = TRANSPORT_ERR_ENCODE;
  } else if (core) {
    r = core->SerializeSendMsg(serialNumber, traceId, kMsgTypeTransportSdk, kSubTypeLogout,
                               reinterpret_cast<const char*>(frame.data()), frame.length(), "",
                               true, 0, userdata, false, nullptr, nullptr);
    if (r != TRANSPORT_OK) {
      NM_LOG(kLogError, "[{}][{}]Logout:(serialNumber:{}), SerializeSendMsg Failed", tag, traceId,
             serial);
    }
  } else {
    r = TRANSPORT_ERR_NOT_CONNECTED;
  }
  if (r != TRANSPORT_OK) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (logout_.serial == serial) logout_ = PendingLogout{};
    }
    Teardown();
    return r;
  }
  // A reply that never comes must still end the logout.
  std::weak_ptr<NetworkManager> weak = Weak();
  auto timers = Timers();
  if (timers) {
    std::lock_guard<std::mutex> guard(lock_);
    if (logout_.serial == serial && logout_.timer_id == 0) {
      logout_.timer_id = timers->AddTimer(
          kLogoutReplyTimeoutMs,
          [weak, serial] {
            if (auto nm = weak.lock()) {
              NM_LOG_AT(nm->logger_name_, kLogError, "[{}]Logout(serial_number:{}) no reply",
                        nm->GetTag(), serial);
              nm->FinishLogout(serial, TRANSPORT_ERR_TIMEOUT, kLogoutNotOk, true);
            }
          },
          false);
    }
  }
  return TRANSPORT_OK;
}

void NetworkManager::FinishLogout(uint32_t serial, int code, const std::string& desc,
                                  bool /*from_timer*/) {
  LoginCallback cb = nullptr;
  void* ud = nullptr;
  int64_t timer = 0;
  bool logouting = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (serial == 0 || logout_.serial != serial) {
      NM_LOG(kLogWarn, "[{}]logout reply serialNumber:{} matches no pending logout", GetTag(),
             serial);
      return;
    }
    cb = logout_.callback;
    ud = logout_.userdata;
    timer = logout_.timer_id;
    logout_ = PendingLogout{};
    logouting = status_ == LOGIN_STATUS_LOGOUTING;
  }
  if (timer > 0) RemoveTimers({timer});
  NM_LOG(kLogInfo, "[{}]OnLogoutSuccess(serialNumber:{}|reason:{})", GetTag(), serial, code);
  if (logouting) Teardown();
  LogoutCallBackUser(cb, ud, serial, code, desc);
}

void NetworkManager::Teardown() {
  std::vector<int64_t> timers;
  std::shared_ptr<libevent_http::HttpClientManager> http;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SetLoginStatusLocked(LOGIN_STATUS_NO);
    ++generation_;
    timers = TakeTimersLocked();
    login_serial_number_ = 0;
    pending_request_ = libevent_http::kNoHttpRequest;
    pending_discovery_seq_ = 0;
    http = std::move(http_);
    transport = transport_;
  }
  RemoveTimers(timers);
  if (auto core = Core()) core->SetHeartBeatCheck(false);
  http.reset();
  if (transport) transport->tcp->CloseConnection();
}

void NetworkManager::ReleaseIdleHttpEngine(uint64_t generation) {
  std::shared_ptr<libevent_http::HttpClientManager> http;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load() || pending_discovery_seq_ != 0) return;
    http = std::move(http_);
  }
  http.reset();  // stops its loop thread, outside the lock
}

// ------------------------------------------------------------ error step

void NetworkManager::NetworkErrorStep(uint64_t generation, int code, const std::string& desc) {
  const std::string tag = GetTag();
  NM_LOG(kLogError, "[{}]onNetworkError: code={},desc={}", tag, code,
         PeerText(MaskForCaller(desc)));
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
      LoginCallBackUser(cb, ud, serial, MapTransportError(code), desc);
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
      FinishLogout(logout_serial, MapTransportError(code), kLogoutNotOk, false);
      break;
    case Then::kFailed:
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, "");
      break;
  }
}

// ------------------------------------------------------------ discovery

void NetworkManager::StartDiscoveryAfterBackoff(uint64_t generation) {
  int64_t wait = 0;
  auto timers = Timers();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
    const int64_t delay = backoff_.NextDelayMs();
    const int64_t since = SteadyNowMs() - last_discovery_start_ms_;
    wait = delay > since ? delay - since : 0;
    NM_LOG(kLogInfo, "[{}]next server-node request in {} ms (attempt {})", GetTag(), wait,
           backoff_.attempts());
    if (wait > 0 && timers) {
      if (discovery_timer_id_ > 0) timers->RemoveTimer(discovery_timer_id_);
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
                if (generation != self->generation_.load() ||
                    self->status_ != LOGIN_STATUS_RELOGINING) {
                  return;
                }
                self->discovery_timer_id_ = 0;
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
         tag, trace_id, connect_timeout, timeout, params.authType, MaskSecret(params.sig),
         MaskSecret(params.auth), trace_id);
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
                  nm->GetTag(), trace_id, result, PeerText(nm->MaskForCaller(res_body)),
                  PeerText(nm->MaskForCaller(desc)));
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
    auto created = std::make_shared<libevent_http::HttpClientManager>(logger_name_, tag);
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
         traceId, connect_timeout, timeout, method, baseUrl, MaskForCaller(path), body);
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
              nm->GetTag(), traceId, SteadyNowMs() - start, code, PeerText(nm->MaskForCaller(report)),
              PeerText(nm->MaskForCaller(res_body)));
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
    TransportError(generation, result, desc);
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
    NM_LOG(kLogError, "[{}]{}", tag, PeerText(MaskForCaller(reply.message)));
    TransportError(generation, reply.code, body);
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
    TransportError(generation, TRANSPORT_ERR_TIMEOUT, kBudgetExpiredDesc);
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
         tag, in.params.traceId, in.module_type, in.params.appId, MaskSecret(in.params.sig),
         in.params.userId, in.params.userName, mode, mode, MaskSecret(in.token),
         in.device.app_version_, in.device.imei_, in.device.device_type_, in.device.sub_device_,
         in.network_type, in.timestamp, in.device.device_id_);
  const auth::LoginInner request = BuildLoginRequest(in);
  FrameBuffer frame;
  if (EncodeFrame(frame, &request) != kFrameOk) return TRANSPORT_ERR_ENCODE;
  ReportStep(kStepLoginRequest, false);
  core->SetTag(tag);
  return core->SerializeSendMsg(&serial, in.params.traceId, kMsgTypeTransportSdk, kSubTypeLogin,
                                reinterpret_cast<const char*>(frame.data()), frame.length(), "",
                                true, 0, nullptr, false, nullptr, nullptr);
}

// ------------------------------------------------------------ replies

int NetworkManager::onRecvTransportSDKMsg(const TransportResponse* response) {
  const std::string tag = GetTag();
  if (!response) {
    NM_LOG(kLogError, "[{}]onRecvTransportSDKMsg failed: internal exception", tag);
    return TRANSPORT_ERR_DECODE;
  }
  const char* trace = response->traceId ? response->traceId : "";
  if (response->msgType == kMsgTypeTransportSdk && response->subType == kSubTypeLogin) {
    onRecvLoginResp(response);
  } else if (response->msgType == kMsgTypeTransportSdk && response->subType == kSubTypeLogout) {
    onRecvLogoutResp(response);
  } else if (response->msgType == kMsgTypeTransportNotify &&
             response->subType == kSubTypeKickedOff) {
    if (recv_transport_count_.load() != transport_count_.load()) {
      // Sent over a connection that a newer login has replaced.
      NM_LOG(kLogWarn, "[{}][{}]kick-off of an earlier connection ignored", tag, PeerText(trace));
      return TRANSPORT_OK;
    }
    onRecvKickOffNotify("onRecvLoginResp");
  } else if (response->msgType == kMsgTypeTransportSdk ||
             response->msgType == kMsgTypeTransportNotify) {
    NM_LOG(kLogError, "[{}][{}]onRecvTransportSDKMsg error: not found msg_type:{}-{}", tag, PeerText(trace),
           response->msgType, response->subType);
  } else {
    NM_LOG(kLogError, "[{}][{}]unknown msg_type:{}-{}", tag, PeerText(trace), response->msgType,
           response->subType);
  }
  return TRANSPORT_OK;
}

void NetworkManager::onRecvLoginResp(const TransportResponse* response) {
  const std::string tag = GetTag();
  const std::string trace = response->traceId ? response->traceId : "";
  const int code = response->code;
  uint64_t generation = 0;
  LoginStatus before = LOGIN_STATUS_NO;
  int64_t reconnect_timer = 0;
  bool repeat = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (response->serialNumber == 0 || response->serialNumber != login_serial_number_) {
      NM_LOG(kLogWarn, "[{}][{}]login reply serialNumber:{} matches no login request, ignored",
             tag, PeerText(trace), response->serialNumber);
      return;
    }
    generation = generation_.load();
    if (code == TRANSPORT_ERR_TIMEOUT && status_ == LOGIN_STATUS_RELOGINING) {
      repeat = true;  // the login serial number stays: the request goes again
    } else {
      login_serial_number_ = 0;
      reconnect_timer = reconnect_timer_id_;
      reconnect_timer_id_ = 0;
    }
    before = status_;
  }
  if (repeat) {
    // Repeat on the send thread, where every other login request goes out.
    std::weak_ptr<NetworkManager> weak = Weak();
    PostSendTask([weak, generation] {
      if (auto nm = weak.lock()) nm->SendLoginReq(generation);
    });
    return;
  }
  if (reconnect_timer > 0) RemoveTimers({reconnect_timer});

  if (code == KICKED_OFF_CODE) {
    NM_LOG(kLogError, "[{}]{}: you are kicked off.", tag,
           "qv_transport_sdk::NetworkManager::onRecvLoginResp");
    onRecvKickOffNotify("onRecvKickOffNotify");
    return;
  }
  const std::string desc =
      "onRecvLoginResp traceid:" + trace + ", err reason: " + std::to_string(code);
  const std::string extra = response->desc ? response->desc : "";

  int result = code;
  auth::LoginRespInner reply;
  bool accepted = code == TRANSPORT_OK || code == LOGIN_ACCEPTED_CODE;
  if (accepted && DecodeFrame(&reply, response->data, static_cast<int32_t>(response->length)) !=
                      kFrameOk) {
    accepted = false;
    result = TRANSPORT_ERR_DECODE;
  }

  LoginCallback cb = nullptr;
  void* ud = nullptr;
  uint32_t serial = response->serialNumber;
  std::shared_ptr<Transport> transport;
  int64_t heartbeat_timer = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load()) return;
    if (before == LOGIN_STATUS_LOGINING && login_result_pending_) {
      cb = login_callback_;
      ud = login_userdata_;
      login_result_pending_ = false;
    }
    if (!accepted) {
      heartbeat_timer = heartbeat_timer_id_;
      heartbeat_timer_id_ = 0;
      if (auto core = Core()) core->SetHeartBeatCheck(false);
      transport = transport_;
      SetLoginStatusLocked(LOGIN_STATUS_FAILED);
    } else {
      token_ = reply.token();
      session_->Add(token_);
      heartbeat_ = ApplyServerHeartbeat(heartbeat_, reply.hbrangeintervalms(),
                                        reply.hbrangetimeoutms());
      if (auto budget = BudgetFromLoginReply(reply.reconnmaxrangetimems(), reply.reconnmaxcount())) {
        reconnect_time_ms_.Set(*budget, SETTING_SOURCE_SDK_CONFIG);
      }
      NM_LOG(kLogInfo,
             "[{}][{}]onRecvLoginResp(token:{},reConnIntervalMs:{},reConnMaxCount:{},"
             "reConnTimeoutMs:{}, hbIntervalMs:{},hbTimeoutMs:{},hbRangeTimeoutMs:{},"
             "hbRangeIntervalMs:{},reConnMaxRangeTimeMs:{})",
             tag, trace, MaskSecret(reply.token()), reply.reconnintervalms(),
             reply.reconnmaxcount(), reply.reconntimeoutms(), reply.hbintervalms(),
             reply.hbtimeoutms(), reply.hbrangetimeoutms(), reply.hbrangeintervalms(),
             reply.reconnmaxrangetimems());
      NM_LOG(kLogInfo,
             "[{}][{}]OnLoginSuccess(serialNumber:{}|reason:{}|sessionId:{},heartbeat_interval_"
             "time_:{},heartbeat_noresp_max_time_:{},reconnect_time_ms_:{})",
             tag, trace, serial, code, MaskSecret(token_), heartbeat_.interval_ms,
             heartbeat_.noresp_max_ms, reconnect_time_ms_.Get());
      SetLoginStatusLocked(LOGIN_STATUS_SUCCESS);
      backoff_.Reset();
    }
  }
  if (!accepted) {
    if (heartbeat_timer > 0) RemoveTimers({heartbeat_timer});
    if (transport) transport->tcp->CloseConnection();
    if (before == LOGIN_STATUS_LOGINING) {
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, extra);
      LoginCallBackUser(cb, ud, serial, result, desc);
    } else {
      NetworkEventCallBack(NETWORK_RELOGIN_FAILED, desc, extra);
    }
    return;
  }
  SendHeartBeatDelay(generation);
  // Discovery is done until the next one: its engine's loop thread and task
  // pump would only wake an idle client up (a new one is made when needed).
  ReleaseIdleHttpEngine(generation);
  if (before == LOGIN_STATUS_LOGINING) {
    ReportStep(kStepLoginAccepted, false);
    NetworkEventCallBack(NETWORK_LOGIN_SUCCESS, desc, extra);
    LoginCallBackUser(cb, ud, serial, TRANSPORT_OK, desc);
  } else {
    NetworkEventCallBack(NETWORK_RELOGIN_SUCCESS, desc, extra);
  }
}

int NetworkManager::onRecvLogoutResp(const TransportResponse* response) {
  const int code = response->code;
  FinishLogout(response->serialNumber, code, code == TRANSPORT_OK ? kLogoutOk : kLogoutNotOk,
               false);
  return code;
}

int NetworkManager::onRecvKickOffNotify(const std::string& desc) {
  Teardown();
  NetworkEventCallBack(NETWORK_LOGIN_KICKED, desc, "");
  return TRANSPORT_OK;
}

// ------------------------------------------------------------ heartbeat

void NetworkManager::SendHeartBeatDelay(uint64_t generation) {
  const std::string tag = GetTag();
  NM_LOG(kLogVerbose, "[{}]{}", tag, "qv_transport_sdk::NetworkManager::SendHeartBeatDelay");
  auto timers = Timers();
  if (!timers) return;
  std::weak_ptr<NetworkManager> weak = Weak();
  std::lock_guard<std::mutex> guard(lock_);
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
    core->SetHeartBeatTimeout(heartbeat_.noresp_max_ms);
    core->SetHeartBeatCheck(true);
  }
}

void NetworkManager::SendHeartBeatRightNow(uint64_t generation) {
  NM_LOG(kLogVerbose, "[{}]SendHeartBeatRightNow()", GetTag());
  std::weak_ptr<NetworkManager> weak = Weak();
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
    nm->NetworkErrorStep(generation, TRANSPORT_ERR_HEARTBEAT_TIMEOUT,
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
  TransportError(generation, TRANSPORT_ERR_HEARTBEAT_SEND, "onRecvHeartBeatSendErrorNotify");
}

// ------------------------------------------------------------ reconnect

void NetworkManager::Reconnect(uint64_t generation) {
  const std::string tag = GetTag();
  TraceScope trace(logger_name_, "[" + tag + "]" + "qv_transport_sdk::NetworkManager::Reconnect");
  std::list<ServerAddr> servers;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_.load() || status_ != LOGIN_STATUS_RELOGINING) return;
    error_list_ = Json::Value(Json::arrayValue);
    servers = server_list_;
    transport = transport_;
    backoff_.Reset();
    last_discovery_start_ms_ = SteadyNowMs();
  }
  StartReconnectTimer(generation);
  if (servers.empty() || !transport) {
    GetServerNodes(generation);
    return;
  }
  transport->tcp->ConnectServer(servers);
}

void NetworkManager::StartReconnectTimer(uint64_t generation) {
  auto timers = Timers();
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
    TransportError(report_generation, TRANSPORT_ERR_TIMEOUT, kBudgetExpiredDesc);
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
        nm->TransportError(next, TRANSPORT_ERR_TIMEOUT, kBudgetExpiredDesc);
      },
      false);
}

// ------------------------------------------------------------ reports

void NetworkManager::LoginCallBackUser(LoginCallback callback, void* userdata,
                                       uint32_t serialNumber, int code, const std::string& raw_desc) {
  std::weak_ptr<NetworkManager> weak = Weak();
  // A discovery failure's text can carry the signature of its URL, a reply
  // anything the peer put in it.
  const std::string desc = MaskForCaller(raw_desc);
  PostRecvTask(
      [weak, callback, userdata, serialNumber, code, desc] {
        auto nm = weak.lock();
        if (!nm) return;
        const char* fn = "qv_transport_sdk::NetworkManager::LoginCallBackUser::<lambda>";
        if (!callback) {
          NM_LOG_AT(nm->logger_name_, kLogError,
                    "[{}][CALLBACK] {} Failed(serialNumber:{}|reason: not found callback function)",
                    nm->GetTag(), fn, serialNumber);
          return;
        }
        NM_LOG_AT(nm->logger_name_, kLogInfo,
                  "[{}][CALLBACK] {} {}(serialNumber:{}|code:{}|desc:{}|jsonParams:{}|userdata:{})",
                  nm->GetTag(), fn, code == 0 ? "Success" : "Failed", serialNumber, code, desc, "",
                  userdata);
        callback(serialNumber, code, desc.c_str(), "", userdata);
      },
      serialNumber);
}

void NetworkManager::LogoutCallBackUser(LoginCallback callback, void* userdata,
                                        uint32_t serialNumber, int code, const std::string& raw_desc) {
  std::weak_ptr<NetworkManager> weak = Weak();
  // A discovery failure's text can carry the signature of its URL.
  const std::string desc = MaskForCaller(raw_desc);
  PostRecvTask(
      [weak, callback, userdata, serialNumber, code, desc] {
        auto nm = weak.lock();
        if (!nm) return;
        const char* fn = "qv_transport_sdk::NetworkManager::LogoutCallBackUser::<lambda>";
        if (!callback) {
          NM_LOG_AT(nm->logger_name_, kLogError,
                    "[{}][LogoutCallBackUser] {}(serialNumber:{}|reason:Internal Exception, Not "
                    "Found Callback Function)",
                    nm->GetTag(), fn, serialNumber);
          return;
        }
        NM_LOG_AT(nm->logger_name_, kLogInfo,
                  "[{}][LogoutCallBackUser] {}(serialNumber:{}|code:{}|desc:{}|jsonParams:{}|"
                  "userdata:{})",
                  nm->GetTag(), fn, serialNumber, code, desc, "", userdata);
        callback(serialNumber, code, desc.c_str(), "", userdata);
      },
      serialNumber);
}

void NetworkManager::NetworkEventCallBack(NetworkEvent event, const std::string& desc,
                                          const std::string& extra) {
  std::weak_ptr<NetworkManager> weak = Weak();
  PostRecvTask(
      [weak, event, desc, extra] {
        auto nm = weak.lock();
        if (!nm) return;
        std::string token;
        std::string src_ip;
        ObserverEventCallback observer = nullptr;
        {
          std::lock_guard<std::mutex> guard(nm->lock_);
          token = nm->token_;
          src_ip = nm->src_ip_;
          auto it = nm->observers_.find(0);
          if (it != nm->observers_.end()) observer = it->second;
        }
        // Signatures and authorisation values never leave the library in
        // clear. The observer is the caller's own code: "sessionId" carries
        // the real token (log lines show it masked).
        const std::string safe_desc = nm->MaskCredentials(desc);
        const std::string safe_extra = nm->MaskCredentials(extra);
        NM_LOG_AT(nm->logger_name_, kLogInfo, "[{}]NetworkEventCallBack,status:{},desc:{}, extra:{}",
                  nm->GetTag(), NetworkEventDesc(event), PeerText(safe_desc), PeerText(safe_extra));
        const std::string text =
            MakeNetworkEventDescription(event, safe_desc, safe_extra, token, src_ip);
        if (observer) observer(event, text.c_str());
      },
      0);
}

}  // namespace qv_transport_sdk
