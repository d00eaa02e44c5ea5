// The network manager: construction, settings, the login state, the transport's
// events and the login and logout requests.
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
#include "network_manager_internal.h"
#include "network_manager_log.h"
#include "service_core.h"
#include "utils/json_helper.h"
#include "utils/string_convert.h"
#include "utils/time_helper.h"
#include "utils/timer_server.h"

namespace qv_transport_sdk {

namespace {

// The service core gives a logout request 5000 ms and scans every 200 ms;
// past that its reply can no longer be matched.
constexpr int64_t kLogoutReplyTimeoutMs = 5000 + 200;
// TrimErrorListLocked applies this bound before an append, not after it: with ten entries held,
// the next append makes eleven, and the trim after that drops the oldest.
constexpr size_t kErrorListKeep = 10;
constexpr size_t kErrorTextKeep = 4096;  // bytes of each error the list keeps

// Ends a signature value at URL separators, quotes, white space and JSON punctuation, so the text
// after the value stays readable. A percent sign does not end it, so a percent-encoded signature
// is masked as one piece.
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
  // The key can also be the tail of a longer name, so a hit counts only at the start of the text
  // or after '?' or '&': "?sig=abc" is masked, "xsig=abc" is copied as it is.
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
    // Existing masks are copied through unchanged, so text that has already been masked can pass
    // through here again without its mask being taken for a value. MaskCredentials depends on
    // this, because it runs the value masker first.
    if (const size_t mark = MaskTokenLength(text, value)) {  // masked already
      out.append(text, pos, value + mark - pos);
      pos = value + mark;
      continue;
    }
    // An empty value, as in "sig=&x=1", leaves end equal to value. The loop still moves on, since
    // value already lies past the key that was found.
    size_t end = value;
    while (end < text.size() && !IsSigValueEnd(text[end])) ++end;
    // Copies up to and including the key, then the mask. For "a?sig=XY&b" hit is 2, value is 6 and
    // end is 8: "a?sig=" and the mask are written, pos becomes 8, and "&b" follows with the next
    // copy.
    out.append(text, pos, value - pos);
    out.append(MaskSecret(std::string_view(text).substr(value, end - value)));
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

NetworkManager::NetworkManager(NetworkManagerContext context)
    : core_(std::move(context.core)),
      timers_(std::move(context.timers)),
      logger_name_(std::move(context.logger_name)),
      module_type_(std::move(context.module_type)),
      tag_(std::make_shared<LockedText>(std::move(context.tag))) {
  // Held by the filter itself, so a line logged while this manager goes
  // away is still masked.
  log_filter_id_ = qv_framework::AddLoggerTextFilter(
      logger_name_, [credentials = credentials_, session = session_](std::string_view text) {
        return session->Mask(credentials->Mask(text));
      });
}

// UnInit goes first so that the lines it logs still pass the text filter. It returns at once when
// Init was not called or UnInit has already run, so only the filter is left to remove.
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

// Hides the session's values as well as what MaskCredentials hides. The pattern pass stays
// outermost for the reason given above: it must not cut a held value before the value maskers have
// looked for it.
std::string NetworkManager::MaskForCaller(const std::string& text) const {
  return MaskSignatures(credentials_->Mask(session_->Mask(text)));
}

std::string NetworkManager::LogText(std::string_view text) const {
  return PeerText(MaskForCaller(std::string(text)));
}

std::string NetworkManager::LogText(std::string_view text, const SecretMasker& also) const {
  return LogText(also.Mask(text));
}

// The returned pointer keeps the core alive for as long as the caller holds it, so test and use
// one result instead of calling this twice.
std::shared_ptr<ServiceCore> NetworkManager::Core() const { return core_.lock(); }

std::shared_ptr<qv_framework::TimerServer> NetworkManager::Timers() const {
  return timers_.lock();
}

// Queued tasks and timer callbacks capture this instead of a raw or shared pointer: they do not
// prolong the manager's life, and they do nothing when it has gone by the time they run.
std::weak_ptr<NetworkManager> NetworkManager::Weak() { return weak_from_this(); }

void NetworkManager::SetTag(const std::string& tag) { tag_->Set(tag); }

std::string NetworkManager::GetTag() const { return tag_->Get(); }

// Sets no more than the flag that lets UnInit do its work; the transport is made by Login. A
// second call is refused until UnInit has cleared the flag.
int NetworkManager::Init() {
  if (initialised_.load()) return TRANSPORT_ERR_ALREADY_INIT;
  NM_LOG(kLogVerbose, "[{}]NetworkManager::Init Start", GetTag());
  initialised_.store(true);
  NM_LOG(kLogVerbose, "[{}]NetworkManager::Init Success", GetTag());
  return TRANSPORT_OK;
}

// State is reset and the owned objects are detached under lock_, then timers, engine and transport
// are dealt with after it is released. Destroying the engine or the transport ends a loop thread,
// and waiting for one with lock_ held could deadlock if that thread wants the lock.
void NetworkManager::UnInit() {
  if (!initialised_.load()) return;
  NM_LOG(kLogDebug, "[{}]NetworkManager::UnInit Start", GetTag());
  std::vector<int64_t> timers;
  std::shared_ptr<libevent_http::HttpClientManager> http;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SetLoginStatusLocked(LOGIN_STATUS_NO);
    // Makes queued steps stale: a step carries the generation it was created for, and
    // TransportConnected and TransportFrame drop theirs when the number no longer matches.
    ++generation_;
    timers = TakeTimersLocked();
    // The id of the logout timer lives in logout_, outside the three fields TakeTimersLocked
    // empties, so it must be collected before logout_ is overwritten.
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
  // Closed explicitly because a thread inside SendData or WaitForWriteRoom may hold its own
  // reference, in which case the reset below does not destroy the transport yet.
  if (transport) transport->tcp->CloseConnection();
  transport.reset();
  initialised_.store(false);
  NM_LOG(kLogDebug, "[{}]NetworkManager::UnInit Success", GetTag());
}

// ---------------------------------------------------------------- settings

int NetworkManager::SetApiGateWay(const std::string& url) {
  NM_LOG(kLogInfo, "[{}][API]SetApiGateWay({})", GetTag(), LogText(url));
  if (url.empty()) return TRANSPORT_ERR_INVALID_PARAMS;
  std::lock_guard<std::mutex> guard(lock_);
  api_gateway_ = url;
  return TRANSPORT_OK;
}

void NetworkManager::SetRequestHttpType(const std::string& type, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestHttpType(type:{},source:{})", GetTag(), LogText(type), source);
  std::lock_guard<std::mutex> guard(lock_);
  http_type_.Set(type, source);
}

void NetworkManager::SetRequestHttpConnectTimeout(int64_t ms, int32_t source) {
  NM_LOG(kLogInfo, "[{}][API]SetRequestHttpConnectTimeout(timeout:{},source:{})", GetTag(), ms,
         source);
  // A negative time leaves the earlier setting in place, while zero is accepted. The other
  // time-out setters below follow the same rule.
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

// Takes effect with the next Login, which copies the value into the transport it creates; a
// transport that already exists keeps its time-out.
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
         GetTag(), LogText(info.app_version_), info.device_type_, LogText(info.sub_device_),
         LogText(info.imei_), LogText(info.device_id_));
  std::lock_guard<std::mutex> guard(lock_);
  device_ = std::move(info);
}

// The count is converted to a time budget and goes into the same field SetReconnectTimeout writes,
// so the two are alternative ways to give one limit and not two separate limits. An empty budget,
// the result for a negative count, changes nothing.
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

// Applies the values that are present and leaves the rest as they are. Each setter locks for
// itself, so a snapshot taken during this call can show part of the new configuration.
void NetworkManager::ApplySdkConfig(const SdkConfig& c, int32_t source) {
  if (c.apiGateWay) SetApiGateWay(*c.apiGateWay);
  if (c.requestHttpType) SetRequestHttpType(*c.requestHttpType, source);
  if (c.requestHttpTimeout) SetRequestHttpTimeout(*c.requestHttpTimeout, source);
  if (c.requestHttpConnectTimeout) SetRequestHttpConnectTimeout(*c.requestHttpConnectTimeout, source);
  if (c.reconnectMaxCount) SetReconnectCount(*c.reconnectMaxCount, source);
  if (c.reconnectMaxTimeout) SetReconnectTimeout(*c.reconnectMaxTimeout, source);
  if (c.tcpConnectTimeout) SetRequestTCPConnectTimeout(*c.tcpConnectTimeout);
  // Third write to the one reconnect budget with the same source, after reconnectMaxCount and
  // reconnectMaxTimeout. Changing the order of these calls can change which value stands.
  if (c.reconnectTotalTime) SetReconnectTimeout(*c.reconnectTotalTime, source);
}

int NetworkManager::RegisterFuncExeStepCallback(FuncExeStepCallback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  step_callback_ = callback;
  return TRANSPORT_OK;
}

// Registering under a key already in use replaces that observer. UnRegisterObserverEvent returns 1
// when the key was present and 0 when it was not.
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
  s.servers = server_list_;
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

// The caller holds lock_, so that a test of the status and the change that follows from it cannot
// be separated by another thread.
void NetworkManager::SetLoginStatusLocked(LoginStatus status) {
  status_ = status;
  NM_LOG(kLogInfo, "[{}]SetLoginStatus: {}", GetTag(), LoginStatusName(status));
}

// The task is dropped without notice when the core has gone, so nothing may depend on a posted
// task having run. PostRecvTask behaves the same way.
void NetworkManager::PostSendTask(std::function<void()> task) {
  if (auto core = Core()) core->PostSendTask(std::move(task));
}

void NetworkManager::PostRecvTask(std::function<void()> task, uint32_t serialNumber) {
  if (auto core = Core()) core->PostRecvTask(std::move(task), serialNumber);
}

// Hands the ids over and clears the fields in one step under the caller's lock_, so two threads
// cannot both take the same timer. Ids 7, 0 and 9 give {7, 9} and leave three zeros. The caller
// passes the result to RemoveTimers after unlocking.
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

// Needs lock_ held. Entries go from the front, so the oldest errors are lost first.
void NetworkManager::TrimErrorListLocked() {
  while (error_list_.size() > kErrorListKeep) {
    Json::Value removed;
    error_list_.removeIndex(0, &removed);
  }
}

// Needs lock_ held. The text is masked before it is shortened: a credential lying across the
// 4096-byte limit would otherwise be cut in two, and the value masker would not recognise the part
// that is kept.
void NetworkManager::AppendErrorLocked(const std::string& desc) {
  TrimErrorListLocked();
  // A reply body can be megabytes; the list keeps ten of them for the
  // re-login time-out event.
  error_list_.append(BoundedText(MaskCredentials(desc), kErrorTextKeep));
}

// ------------------------------------------------------------ transport

bool NetworkManager::IsConnected() {
  // The reference copied under lock_ keeps the transport alive during the call, while the call
  // itself runs unlocked. The methods below do the same, so a slow write or a wait for room does
  // not block other users of the manager, and a concurrent Login can replace transport_ meanwhile.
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
  // This test holds for the moment only. The connection can drop before the write, and then the
  // transport's own result is what the caller gets.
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
  // Without a transport there is nothing to wait for, so the answer is true and a SendData that
  // follows reports the missing connection.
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
  // This entry point carries no generation of its own, so it takes the current one. The link Login
  // creates is given the generation of its transport instead, which lets events of a replaced
  // transport be told apart.
  TransportConnected(generation_.load(), localIp ? localIp : "", static_cast<uint16_t>(localPort),
                     remoteIp ? remoteIp : "", static_cast<uint16_t>(remotePort));
}

void NetworkManager::onError(int code, std::string& desc) {
  NM_LOG(kLogVerbose, "[{}]onError: code={},desc={}", GetTag(), code, LogText(desc));
  TransportError(generation_.load(), ErrorCode::kTcpEventFlags, code, desc);
}

void NetworkManager::onClose(int code) {
  NM_LOG(kLogVerbose, "[{}]onClose: code={}", GetTag(), code);
  TransportError(generation_.load(), ErrorCode::kTcpEventFlags, code, "onClosed");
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

// With no core the answer is false, so reading goes on and TransportFrame drops the frames.
bool NetworkManager::ReadPaused() {
  auto core = Core();
  return core && core->RecvPaused();
}

void NetworkManager::TransportConnected(uint64_t generation, const std::string& localIp,
                                        uint16_t localPort, const std::string& remoteIp,
                                        uint16_t remotePort) {
  // The work is posted instead of done here because transport events arrive on the loop thread,
  // which must stay free for socket traffic. The addresses are captured by value, since they have
  // to outlive this call.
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
      // Time has passed in the queue. If Login set generation 5 and a Logout raised it to 6 before
      // this task ran, the task for 5 stops here and leaves the newer state alone.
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
      // Checked a second time because lock_ was free during SendLoginReq, so a Logout or a new
      // Login may have taken over. Its state must not be marked as failed.
      if (generation != nm->generation_.load()) return;
      nm->TrimErrorListLocked();
      if (nm->status_ == LOGIN_STATUS_LOGINING) {
        nm->SetLoginStatusLocked(LOGIN_STATUS_FAILED);
        failed_login = true;
        // The flag says the login callback is still owed. Whoever clears it under lock_ makes the
        // call, which keeps this step and Logout from both answering the same login.
        if (nm->login_result_pending_) {
          cb = nm->login_callback_;
          ud = nm->login_userdata_;
          nm->login_result_pending_ = false;
        }
        serial = nm->session_serial_;
      }
    }
    // Callbacks run without lock_, since user code may call back into the manager. A failed first
    // login is reported to the user; a failed re-login goes back to discovery after a delay and
    // leaves the login callback alone.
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

void NetworkManager::TransportError(uint64_t generation, ErrorCode kind, int code,
                                    const std::string& desc) {
  std::weak_ptr<NetworkManager> weak = Weak();
  PostSendTask([weak, generation, kind, code, desc] {
    if (auto nm = weak.lock()) nm->NetworkErrorStep(generation, kind, code, desc);
  });
}

void NetworkManager::onNetworkError(int code, const std::string& desc) {
  TransportError(generation_.load(), ErrorCode::kReportAsIs, code, desc);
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
    // Held from the accepted start of the login on; its line comes first.
    SecretMasker own;
    own.Set({params.sig, params.auth});
    NM_LOG(kLogVerbose,
           "[{}][{}][API]Login: [serialNumber:{}|userId:{}|userName:{}|appId:{}|sig:{}|auth:{}|"
           "authType:{}|appVersion:{}|deviceType:{}|subDevice:{}|imei:{}|network:{}|user_data:{}]",
           tag, LogText(params.traceId, own), serial, LogText(params.userId, own),
           LogText(params.userName, own), LogText(params.appId, own), MaskSecret(params.sig),
           MaskSecret(params.auth), params.authType, LogText(device.app_version_, own),
           DeviceTypeName(device.device_type_), LogText(device.sub_device_, own),
           LogText(device.imei_, own), NetworkTypeName(network), userdata);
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
  NM_LOG(kLogVerbose, "[{}][{}][API]Logout(serialNumber:{},user_data:{})", tag, LogText(traceId), serial,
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
           tag, LogText(traceId), serial);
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
    NM_LOG(kLogError, "[{}][{}]Logout(serial_number:{}) Protobuf Encode Error", tag, LogText(traceId),
           serial);
    r = TRANSPORT_ERR_ENCODE;
  } else if (core) {
    r = core->SerializeSendMsg(serialNumber, traceId, kMsgTypeTransportSdk, kSubTypeLogout,
                               reinterpret_cast<const char*>(frame.data()), frame.length(), "",
                               true, 0, userdata, false, nullptr, nullptr);
    if (r != TRANSPORT_OK) {
      NM_LOG(kLogError, "[{}][{}]Logout:(serialNumber:{}), SerializeSendMsg Failed", tag,
             LogText(traceId), serial);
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
  uint64_t generation = 0;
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
    generation = generation_.load();
  }
  if (timer > 0) RemoveTimers({timer});
  NM_LOG(kLogInfo, "[{}]OnLogoutSuccess(serialNumber:{}|reason:{})", GetTag(), serial, code);
  // A caller may log in again the moment the status leaves LOGOUTING's
  // lock; that login must not be torn down with the logged-out one.
  if (logouting) Teardown(generation);
  LogoutCallBackUser(cb, ud, serial, code, desc);
}

void NetworkManager::Teardown(uint64_t only_generation) {
  std::vector<int64_t> timers;
  std::shared_ptr<libevent_http::HttpClientManager> http;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (only_generation != 0 && only_generation != generation_.load()) return;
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
    // A newer generation may be using the engine, and a nonzero sequence number marks a discovery
    // still in progress. In both cases the engine stays.
    if (generation != generation_.load() || pending_discovery_seq_ != 0) return;
    http = std::move(http_);
  }
  http.reset();  // stops its loop thread, outside the lock
}

}  // namespace qv_transport_sdk
