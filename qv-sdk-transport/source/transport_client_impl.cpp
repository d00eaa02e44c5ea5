#include "transport_client_impl.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <json/json.h>

#include <mutex>

#include "common/log_text.h"
#include "common/mask.h"
#include "network_manager.h"
#include "network_manager_parts.h"
#include "qv/platform/socket.h"
#include "service_core.h"
#include "transport_codes.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/string_convert.h"
#include "utils/timer_server.h"

namespace qv_transport_sdk {

namespace {

constexpr const char* kLoggerSuffix = "|trans";
constexpr int kConfigSourceSdk = SETTING_SOURCE_SDK_CONFIG;
constexpr int kConfigSourceLocal = SETTING_SOURCE_LOCAL_CONFIG;
// Characters of the trace id that each login appends to the tag.
constexpr size_t kTagTraceChars = 8;

// The null test must come first, since the second test reads the first character. Text made of
// blanks does not count as empty and goes on to the JSON parser.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

// The compiler fills in date and time when it compiles this source file, so they stay unchanged if
// only other files of the library are rebuilt.
const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

// The logger's name is in every line: a module name from outside is bounded
// and escaped there as in any other text of a line.
std::string TransportLoggerName(const std::string& moduleName) { return PeerText(moduleName) + kLoggerSuffix; }

std::string TransportLogFilePath(const std::string& moduleName, const std::string& directory) {
  return qv_framework::LogFilePathIn(directory, "qv-" + moduleName + "-transport-sdk" + ".log");
}

std::string qvTransportClientImpl::Shown(std::string_view text) const { return network_manager_->LogText(text); }

qvTransportClientImpl::qvTransportClientImpl(const char* moduleName)
    : module_name_(moduleName ? moduleName : ""),
      logger_name_(TransportLoggerName(module_name_)),
      tag_address_(MakeObjectTag(this)),
      tag_(tag_address_) {
  QV_LOG_INFO(logger_name_, "[{}][moduleType:{}] SDK Version: {}#{}#{}", tag_.Get(), PeerText(module_name_),
              kTransportSdkVersion, BuildDate(), BuildTime());
  // Process-wide settings, made once even when clients are created on
  // several threads at the same time.
  static std::once_flag libeventSetUp;
  std::call_once(libeventSetUp, [] {
    event_enable_debug_logging(EVENT_DBG_NONE);
    evthread_use_pthreads();
  });
  qv::platform::SocketStartup();  // result not examined: connects fail later and are reported

  timer_server_ = std::make_shared<qv_framework::TimerServer>(logger_name_);
  service_core_ = std::make_shared<ServiceCore>(logger_name_, tag_.Get());
  NetworkManagerContext context;
  context.logger_name = logger_name_;
  context.tag = tag_.Get();
  context.module_type = module_name_;
  context.core = service_core_;
  context.timers = timer_server_;
  network_manager_ = std::make_shared<NetworkManager>(std::move(context));
  service_core_->SetNetwork(network_manager_.get());

  timer_server_->Start();
  service_core_->Init();
  network_manager_->Init();
  QV_LOG_INFO(logger_name_, "[{}]initialize qvTransportClientImpl", tag_.Get());
}

qvTransportClientImpl::~qvTransportClientImpl() {
  QV_LOG_INFO(logger_name_, "[{}] release ~qvTransportClientImpl", tag_.Get());
  // Both workers are shut down while the timer server still runs and all pointers are still valid;
  // only then are the timers stopped and the references dropped. No lock is taken here, so the
  // owner must make sure that no other call on this client is still running.
  service_core_->UnInit();
  network_manager_->UnInit();
  timer_server_->Stop();
  service_core_.reset();
  network_manager_.reset();
  timer_server_.reset();
  // Balances the SocketStartup of the constructor. That call sits outside the call_once block, so
  // each client makes one startup and one cleanup, however many clients exist.
  qv::platform::SocketCleanup();
  QV_LOG_INFO(logger_name_, "[{}] ~qvTransportClientImpl finished", tag_.Get());
}

// ------------------------------------------------------------ configuration

int qvTransportClientImpl::setSdkConfig(const char* jsonConfig) {
  if (Empty(jsonConfig)) {
    QV_LOG_ERROR(logger_name_, "[{}] setSdkConfig({}) error: invalid params", tag_.Get(),
                 Shown(qv_framework::NullToEmpty(jsonConfig)));
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  QV_LOG_INFO(logger_name_, "[{}] setSdkConfig({})", tag_.Get(), Shown(jsonConfig));
  return handleSdkConfig_(jsonConfig, kConfigSourceSdk);
}

int qvTransportClientImpl::setLocalSdkConfig(const char* jsonConfig) {
  if (Empty(jsonConfig)) {
    QV_LOG_WARN(logger_name_, "[{}] setLocalSdkConfig({}) error: invalid params", tag_.Get(),
                Shown(qv_framework::NullToEmpty(jsonConfig)));
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  QV_LOG_INFO(logger_name_, "[{}] setLocalSdkConfig({})", tag_.Get(), Shown(jsonConfig));
  return handleSdkConfig_(jsonConfig, kConfigSourceLocal);
}

int qvTransportClientImpl::handleSdkConfig_(const char* jsonConfig, int source) {
  Json::Value root;
  std::string errors;
  if (!qv_framework::StringToJson(jsonConfig, &root, &errors) || !root.isObject()) {
    QV_LOG_ERROR(logger_name_, "[{}] handleSdkConfig_({}) error: json parse error", tag_.Get(),
                 Shown(jsonConfig));
    return TRANSPORT_ERR_JSON;
  }
  // Keys in their order; missing keys and keys of another type are skipped.
  network_manager_->ApplySdkConfig(ReadSdkConfig(root), source);
  return TRANSPORT_OK;
}

void qvTransportClientImpl::setNetworkType(int networkType) {
  QV_LOG_INFO(logger_name_, "[{}] setNetworkType {} ", tag_.Get(), NetworkTypeName(networkType));
  network_manager_->SetNetworkType(networkType);
}

void qvTransportClientImpl::setUserDeviceInfo(const char* appVersion, int deviceType,
                                              const char* subDevice, const char* imei,
                                              const char* deviceId) {
  QV_LOG_INFO(logger_name_,
              "[{}] setUserDeviceInfo app_version {}, device_type {}, sub_device {},imei {}, device_id {}",
              tag_.Get(), Shown(qv_framework::NullToEmpty(appVersion)), deviceType,
              Shown(qv_framework::NullToEmpty(subDevice)), Shown(qv_framework::NullToEmpty(imei)),
              Shown(qv_framework::NullToEmpty(deviceId)));
  network_manager_->SetUserDeviceInfo(appVersion, deviceType, subDevice, imei, deviceId);
}

uint32_t qvTransportClientImpl::getNextSerialNumber() { return service_core_->GetNextSerialNumber(); }

// ---------------------------------------------------------- login and logout

int qvTransportClientImpl::login(uint32_t* serialNumber, const std::string& traceId,
                                 const char* jsonParams, LoginCallback callback, void* userdata) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const size_t suffix = traceId.size() > kTagTraceChars ? traceId.size() - kTagTraceChars : 0;
  // Escaped: the tag begins every line.
  tag_suffixes_.push_back("-" + PeerText(std::string_view(traceId).substr(suffix)));
  if (tag_suffixes_.size() > kTagLoginsKept) tag_suffixes_.pop_front();
  std::string grown = tag_address_;
  for (const std::string& s : tag_suffixes_) grown += s;
  tag_.Set(std::move(grown));
  const std::string tag = tag_.Get();
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + tag + "] " + "qv_transport_sdk::qvTransportClientImpl::login");
  network_manager_->SetTag(tag);
  // sig and auth never reach the log in the clear; text that is no JSON
  // object is masked as a whole.
  const std::string masked = MaskJsonMembers(jsonParams ? jsonParams : "", {"sig", "auth"});
  if (serialNumber == nullptr || Empty(jsonParams)) {
    QV_LOG_ERROR(logger_name_, "[{}] login(serial_number_ptr:{}, params:{},userdata:{}) Error: Invalid Params",
                 tag, static_cast<void*>(serialNumber), Shown(masked), userdata);
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  Json::Value root;
  std::string errors;
  if (!qv_framework::StringToJson(jsonParams, &root, &errors) || !root.isObject()) {
    QV_LOG_ERROR(logger_name_, "[{}] login(params:{}) Error: Json Parse Error", tag, Shown(masked));
    return TRANSPORT_ERR_JSON;
  }
  const LoginParams params = ReadLoginParams(root, traceId);
  // Their values elsewhere in the text too, before the line cuts it (the
  // manager holds them only once the login has started).
  SecretMasker own;
  own.Set({params.sig, params.auth});
  const std::string shown = network_manager_->LogText(masked, own);
  if (params.appId.empty() || params.userId.empty() || params.sig.empty()) {
    QV_LOG_ERROR(logger_name_, "[{}] login(params:{}) Error: appId or userId is empty", tag, shown);
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  QV_LOG_INFO(logger_name_, "[{}]login(serial_number:{}, params:{}, userdata:{})", tag, *serialNumber,
              shown, userdata);
  if (*serialNumber == 0) *serialNumber = service_core_->GetNextSerialNumber();
  return network_manager_->Login(serialNumber, params, callback, userdata);
}

int qvTransportClientImpl::login(uint32_t* serialNumber, const char* jsonParams,
                                 LoginCallback callback, void* userdata) {
  // The trace id is created before the lock is taken; the longer overload does the locking and all
  // checks.
  return login(serialNumber, qv_framework::CreateTraceId(), jsonParams, callback, userdata);
}

int qvTransportClientImpl::logout(uint32_t* serialNumber, const std::string& traceId,
                                  LoginCallback callback, void* userdata) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (serialNumber == nullptr) {
    QV_LOG_ERROR(logger_name_, "[{}][{}] logout(serial_number_ptr:{}) Error: Invalid Params",
                 tag_.Get(), Shown(traceId), static_cast<void*>(serialNumber));
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  QV_LOG_INFO(logger_name_, "[{}][{}] logout(serial_number:{}, cb:{},userdata:{}) ", tag_.Get(),
              Shown(traceId), *serialNumber, reinterpret_cast<void*>(callback), userdata);
  if (*serialNumber == 0) *serialNumber = service_core_->GetNextSerialNumber();
  return network_manager_->Logout(serialNumber, traceId, callback, userdata);
}

int qvTransportClientImpl::logout(uint32_t* serialNumber, LoginCallback callback, void* userdata) {
  return logout(serialNumber, qv_framework::CreateTraceId(), callback, userdata);
}

void qvTransportClientImpl::reconnect() { QV_LOG_INFO(logger_name_, "[{}] reconnect ", tag_.Get()); }

// ------------------------------------------------------------------ sending

int qvTransportClientImpl::serializeSendMsg(uint32_t* serialNumber, const std::string& traceId,
                                            uint32_t msgType, uint32_t subType, const char* data,
                                            uint32_t length, const char* router, bool check,
                                            int64_t reserved, void* userdata, bool compress,
                                            const char* destId, const char* targetIds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (serialNumber == nullptr || data == nullptr || length == 0) {
    QV_LOG_ERROR(logger_name_,
                 "[{}][{}]serializeSendMsg(serial_number_ptr:{}, msg_type:{}, sub_type:{}, data:{},length:{}) Failed, Invalid Params",
                 tag_.Get(), Shown(traceId), static_cast<void*>(serialNumber), msgType, subType,
                 MaskBytes(data, length), length);
    return TRANSPORT_ERR_INVALID_PARAMS;
  }
  QV_LOG_VERBOSE(logger_name_, "[{}][{}] serializeSendMsg(serial_number:{},msg_type:{}, sub_type:{},data:{})",
                 tag_.Get(), Shown(traceId), *serialNumber, msgType, subType, MaskBytes(data, length));
  return service_core_->SerializeSendMsg(serialNumber, traceId, msgType, subType, data, length,
                                         router, check, reserved, userdata, compress, destId,
                                         targetIds);
}

int qvTransportClientImpl::serializeSendMsg(uint32_t* serialNumber, uint32_t msgType,
                                            uint32_t subType, const char* data, uint32_t length,
                                            const char* router, bool check, int64_t reserved,
                                            void* userdata, bool compress, const char* destId,
                                            const char* targetIds) {
  return serializeSendMsg(serialNumber, qv_framework::CreateTraceId(), msgType, subType, data,
                          length, router, check, reserved, userdata, compress, destId, targetIds);
}

int qvTransportClientImpl::serializeSendMsg(uint32_t* serialNumber, uint32_t msgType,
                                            uint32_t subType, const char* data, uint32_t length,
                                            const char* router, bool check, int64_t reserved,
                                            void* userdata, bool compress) {
  // Sends without destId and targetIds, which the core sees as null pointers and not as empty
  // strings.
  return serializeSendMsg(serialNumber, qv_framework::CreateTraceId(), msgType, subType, data,
                          length, router, check, reserved, userdata, compress, nullptr, nullptr);
}

// ------------------------------------------------------------ registrations

int qvTransportClientImpl::registerRouteMessageModule(uint32_t msgType,
                                                      RouteMessageCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  QV_LOG_INFO(logger_name_, "[{}] registerRouteMessageModule({}, {})", tag_.Get(), msgType,
              reinterpret_cast<void*>(callback));
  // Route callbacks are kept by message type in the core, whereas the observer and step callbacks
  // below go to the network manager.
  return service_core_->RegisterRouteMessageModule(msgType, callback);
}

int qvTransportClientImpl::registerObserverEvent(int key, ObserverEventCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  QV_LOG_INFO(logger_name_, "[{}] registerObserverEvent({}, {})", tag_.Get(), key,
              reinterpret_cast<void*>(callback));
  return network_manager_->RegisterObserverEvent(key, callback);
}

int qvTransportClientImpl::registerFuncExeStepCallback(FuncExeStepCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  QV_LOG_INFO(logger_name_, "[{}] registerFuncExeStepCallback({})", tag_.Get(),
              reinterpret_cast<void*>(callback));
  return network_manager_->RegisterFuncExeStepCallback(callback);
}

int qvTransportClientImpl::unRegisterObserverEvent(int key, int registrationId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  QV_LOG_INFO(logger_name_, "[{}] unRegisterObserverEvent({}, {})", tag_.Get(), key, registrationId);
  network_manager_->UnRegisterObserverEvent(key);
  return TRANSPORT_OK;
}

// ------------------------------------------------------------------ exports

qvTransportClient* CreateClient(const char* moduleName) {
  // The caller owns the client and must give it back through ReleaseClient, so that it is freed by
  // the same library that allocated it.
  return new qvTransportClientImpl(moduleName);
}

int ReleaseClient(qvTransportClient* client) {
  // Deletes through the interface type, which relies on that type having a virtual destructor;
  // without one the shutdown steps of the implementation would not run.
  delete client;  // null is ignored
  return TRANSPORT_OK;
}

const char* GetVersion() { return kTransportSdkVersion; }

void SetLogLevel(const char* moduleName, const char* level) {
  const std::string logger = TransportLoggerName(qv_framework::NullToEmpty(moduleName));
  qv_framework::SetLoggerLevel(logger, qv_framework::NullToEmpty(level));
  QV_LOG_INFO(logger, "SetLogLevel({}, {}), version:{}#{}#{}",
              PeerText(qv_framework::NullToEmpty(moduleName)), PeerText(qv_framework::NullToEmpty(level)),
              kTransportSdkVersion, BuildDate(), BuildTime());
}

void SetLogPath(const char* moduleName, const char* directory) {
  const std::string module = qv_framework::NullToEmpty(moduleName);
  const std::string logger = TransportLoggerName(module);
  qv_framework::SetLoggerFile(logger, TransportLogFilePath(module, qv_framework::NullToEmpty(directory)));
  QV_LOG_INFO(logger, "SetLogPath({}, {}) version: {}#{}#{}", PeerText(module),
              PeerText(qv_framework::NullToEmpty(directory)), kTransportSdkVersion, BuildDate(), BuildTime());
}

void SetLogConsole(const char* moduleName, bool on) {
  const std::string logger = TransportLoggerName(qv_framework::NullToEmpty(moduleName));
  qv_framework::SetLoggerConsole(logger, on);
  QV_LOG_INFO(logger, "SetLogConsole({}, {}) version: {}#{}#{}",
              PeerText(qv_framework::NullToEmpty(moduleName)), on, kTransportSdkVersion, BuildDate(), BuildTime());
}

}  // namespace qv_transport_sdk
