// The client object behind qvTransportClient: owns the timer thread, the
// service core and the network manager of one user of the library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/locked_text.h"
#include "qv_transport_sdk.h"
#include "utils/spdlog/logger_helper.h"

namespace qv_framework {
// Forward declarations are enough because this header only stores and returns shared_ptrs to these
// types; code that creates one or calls through it needs the full definition.
class TimerServer;
}

namespace qv_transport_sdk {

class ServiceCore;
class NetworkManager;
using NetworkManagerType = NetworkManager;

// Library version and build stamp, as logged and as GetVersion returns it.
constexpr const char* kTransportSdkVersion = "10.11.1";
const char* BuildDate();
const char* BuildTime();

// Logins whose trace-id suffix the tag keeps: enough to follow a client's
// latest logins through its lines, and bounded, because a host logs in again
// for as long as its process runs and the tag begins every line.
constexpr size_t kTagLoginsKept = 8;

class qvTransportClientImpl : public qvTransportClient {
 public:
  explicit qvTransportClientImpl(const char* moduleName);
  ~qvTransportClientImpl() override;
  // A copy would share the same service core, network manager and timer server with the first
  // object, so copying is ruled out; the mutex member alone would prevent it too.
  qvTransportClientImpl(const qvTransportClientImpl&) = delete;
  qvTransportClientImpl& operator=(const qvTransportClientImpl&) = delete;

  int setSdkConfig(const char* jsonConfig) override;
  void setNetworkType(int networkType) override;
  void setUserDeviceInfo(const char* appVersion, int deviceType, const char* subDevice,
                         const char* imei, const char* deviceId) override;
  uint32_t getNextSerialNumber() override;
  int login(uint32_t* serialNumber, const std::string& traceId, const char* jsonParams,
            LoginCallback callback, void* userdata) override;
  int login(uint32_t* serialNumber, const char* jsonParams, LoginCallback callback,
            void* userdata) override;
  int logout(uint32_t* serialNumber, const std::string& traceId, LoginCallback callback,
             void* userdata) override;
  int logout(uint32_t* serialNumber, LoginCallback callback, void* userdata) override;
  void reconnect() override;
  // The three forms take 13, 12 and 10 arguments: the second leaves out traceId, the third also
  // destId and targetIds. A signature changed here must change in the base class too, or override
  // fails to compile.
  int serializeSendMsg(uint32_t* serialNumber, const std::string& traceId, uint32_t msgType,
                       uint32_t subType, const char* data, uint32_t length, const char* router,
                       bool check, int64_t reserved, void* userdata, bool compress,
                       const char* destId, const char* targetIds) override;
  int serializeSendMsg(uint32_t* serialNumber, uint32_t msgType, uint32_t subType,
                       const char* data, uint32_t length, const char* router, bool check,
                       int64_t reserved, void* userdata, bool compress, const char* destId,
                       const char* targetIds) override;
  int serializeSendMsg(uint32_t* serialNumber, uint32_t msgType, uint32_t subType,
                       const char* data, uint32_t length, const char* router, bool check,
                       int64_t reserved, void* userdata, bool compress) override;
  int registerRouteMessageModule(uint32_t msgType, RouteMessageCallback callback) override;
  int registerObserverEvent(int key, ObserverEventCallback callback) override;
  int registerFuncExeStepCallback(FuncExeStepCallback callback) override;
  int unRegisterObserverEvent(int key, int registrationId) override;
  int setLocalSdkConfig(const char* jsonConfig) override;

  // What the parts reach through their client pointer.
  std::recursive_mutex& GetMutex() { return mutex_; }
  // Hands out a reference to the member, not a share in ownership. It is valid only while the
  // client lives, so a caller that needs the part for longer must copy the shared_ptr.
  const std::shared_ptr<ServiceCore>& GetServiceCore() const { return service_core_; }
  const std::shared_ptr<NetworkManagerType>& GetNetworkManager() const { return network_manager_; }
  const std::shared_ptr<qv_framework::TimerServer>& GetTimerServer() const { return timer_server_; }
  const std::string& GetModuleName() const { return module_name_; }
  const std::string& GetLoggerName() const { return logger_name_; }
  // Returns a copy where the name getters return references: those two names are const for the
  // client's whole life, while the tag is not const and may change under a reader.
  std::string GetTag() const { return tag_.Get(); }

 private:
  int handleSdkConfig_(const char* jsonConfig, int source);
  // A caller's text as this client's lines show it: every secret held masked
  // first, so that the cut leaves no part of one, then bounded and escaped.
  std::string Shown(std::string_view text) const;

  std::recursive_mutex mutex_;
  std::shared_ptr<NetworkManagerType> network_manager_;
  std::shared_ptr<ServiceCore> service_core_;
  std::shared_ptr<qv_framework::TimerServer> timer_server_;
  const std::string module_name_;
  const qv_framework::LoggerRef logger_name_;  // held: no registry lookup per line
  const std::string tag_address_;
  std::deque<std::string> tag_suffixes_;  // under mutex_, oldest first
  LockedText tag_;
};

// Logger of a module: module name + "|" + "trans", the name bounded and
// escaped as a log line shows text from outside.
std::string TransportLoggerName(const std::string& moduleName);
// Log file of SetLogPath: "" for an empty directory, else the directory, one
// separator (a trailing "\" counts as it), "qv-" + module + "-transport-sdk.log".
std::string TransportLogFilePath(const std::string& moduleName, const std::string& directory);

}  // namespace qv_transport_sdk
