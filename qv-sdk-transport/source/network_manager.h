// The login layer of one transport client: settings, server-node discovery,
// the login and logout state machine, heartbeats, reconnection and the
// reports to the caller and the observers.
#pragma once


#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked_text.h"
#include "common/mask.h"
#include "net/tcp/tcp_transport.h"
#include "network_manager_parts.h"
#include "network_seam.h"
#include "qv_transport_sdk.h"
#include "transport_codes.h"
#include "utils/spdlog/logger_helper.h"

namespace libevent_http {
class HttpClientManager;
}  // namespace libevent_http

namespace qv_framework {
class TimerServer;
}

namespace qv_transport_sdk {

class ServiceCore;

// What a network manager is built with: its client's names and parts. The
// client owns the service core and the timer server; the manager only
// borrows them while they exist.
struct NetworkManagerContext {
  std::string logger_name;
  std::string tag;
  std::string module_type;
  std::weak_ptr<ServiceCore> core;
  std::weak_ptr<qv_framework::TimerServer> timers;
};

class NetworkManager : public TcpEventHandler,
                       public NetworkSeam,
                       public std::enable_shared_from_this<NetworkManager> {
 public:
  explicit NetworkManager(NetworkManagerContext context);
  ~NetworkManager() override;
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // TcpEventHandler: the current transport's events (loop thread).
  void onConnected(const char* localIp, int localPort, const char* remoteIp,
                   int remotePort) override;
  void onError(int code, std::string& desc) override;
  void onClose(int code) override;
  void onMessage(const char* data, int length) override;
  void onMessageV2(std::vector<char>& frame) override;
  bool ReadPaused() override;

  int Init();
  void UnInit();

  // The tag of every line of this manager and of its HTTP engine, also of an
  // engine that already exists; any thread.
  void SetTag(const std::string& tag);
  std::string GetTag() const;

  // Settings (caller's thread).
  int SetApiGateWay(const std::string& url);
  void SetRequestHttpType(const std::string& type, int32_t source);
  void SetRequestHttpConnectTimeout(int64_t ms, int32_t source);
  void SetRequestHttpTimeout(int64_t ms, int32_t source);
  void SetRequestTCPConnectTimeout(int64_t ms);
  void SetNetworkType(int type);
  void SetUserDeviceInfo(const char* appVersion, int deviceType, const char* subDevice,
                         const char* imei, const char* deviceId);
  void SetReconnectCount(int64_t count, int32_t source);
  void SetReconnectTimeout(int64_t ms, int32_t source);
  void SetSrcIp(const std::string& ip);
  // The SDK configuration keys in their order.
  void ApplySdkConfig(const SdkConfig& config, int32_t source);
  int RegisterFuncExeStepCallback(FuncExeStepCallback callback);
  int RegisterObserverEvent(int key, ObserverEventCallback callback);
  int UnRegisterObserverEvent(int key);

  int Login(uint32_t* serialNumber, const LoginParams& params, LoginCallback callback,
            void* userdata);
  int Logout(uint32_t* serialNumber, const std::string& traceId, LoginCallback callback,
             void* userdata);

  // NetworkSeam (service core threads).
  bool IsConnected() override;
  LoginStatus GetLoginStatus() override;
  int SendData(const char* data, int length) override;
  bool WriteBacklogged() override;
  bool WaitForWriteRoom() override;
  void ResumeReading() override;
  void onRecvHeartBeatResp() override;
  void onRecvHeartBeatTimeOutNotify() override;
  void onRecvHeartBeatSendErrorNotify(int failureCount) override;
  int onRecvTransportSDKMsg(const TransportResponse* response) override;

  // What the code of a network error is: one of the TCP transport's error
  // values (bufferevent flags, which a failed first login reports through
  // MapTransportError), or a code that is reported as it is (the library's
  // own, or the gateway's "statusCode").
  enum class ErrorCode { kTcpEventFlags, kReportAsIs };

  void SetLoginStatus(LoginStatus status);
  void CloseConnection();
  // Entry of a connection-level failure with a code of the library's own (or
  // a server's); the step runs on the send thread. The TCP transport's error
  // values come through onError and onClose.
  void onNetworkError(int code, const std::string& desc);
  void NetworkEventCallBack(NetworkEvent event, const std::string& desc,
                            const std::string& extra);

  // A text from outside (a caller's or a peer's) as this client's log lines
  // show it: every secret held and URL signatures masked first, so that the
  // cut never leaves part of one, then bounded and escaped. Any thread.
  std::string LogText(std::string_view text) const;
  // The same with the values `also` holds masked too (a login's own sig and
  // authorisation value, before this manager holds them).
  std::string LogText(std::string_view text, const SecretMasker& also) const;

  // What tests and the client read back.
  struct Snapshot {
    LoginStatus status = LOGIN_STATUS_NO;
    std::string api_gateway;
    std::string http_type;
    int32_t http_type_source = 0;
    int32_t http_connect_timeout_ms = 0;
    int32_t http_timeout_ms = 0;
    int32_t tcp_connect_timeout_ms = 0;
    int32_t reconnect_time_ms = 0;
    int32_t reconnect_time_source = 0;
    int32_t heartbeat_interval_ms = 0;
    int32_t heartbeat_noresp_max_ms = 0;
    int32_t network_type = 0;
    DeviceInfo device;
    std::string token;
    std::string src_ip;
    std::list<ServerAddr> servers;
    bool heartbeat_timer = false;
    bool reconnect_timer = false;
    bool discovery_timer = false;
    bool has_transport = false;
    bool has_http_engine = false;
    size_t observer_count = 0;
  };
  Snapshot GetSnapshot() const;

 private:
  class TransportLink;
  struct Transport;  // a TcpTransport with the link that reports its events
  struct PendingLogout {
    uint32_t serial = 0;
    LoginCallback callback = nullptr;
    void* userdata = nullptr;
    int64_t timer_id = 0;
    std::string trace_id;
  };

  std::shared_ptr<ServiceCore> Core() const;
  std::shared_ptr<qv_framework::TimerServer> Timers() const;
  std::weak_ptr<NetworkManager> Weak();

  void PostSendTask(std::function<void()> task);
  void PostRecvTask(std::function<void()> task, uint32_t serialNumber);

  // Steps of the state machine; each acts only for its own login generation.
  void TransportConnected(uint64_t generation, const std::string& localIp, uint16_t localPort,
                          const std::string& remoteIp, uint16_t remotePort);
  void TransportError(uint64_t generation, ErrorCode kind, int code, const std::string& desc);
  void TransportFrame(uint64_t generation, std::vector<char>& frame);
  void NetworkErrorStep(uint64_t generation, ErrorCode kind, int code, const std::string& desc);
  int SendLoginReq(uint64_t generation);
  void Reconnect(uint64_t generation);
  void StartDiscoveryAfterBackoff(uint64_t generation);

  int GetServerNodes(uint64_t generation);
  void AsyncHttpRequest(uint64_t generation, const std::string& traceId, const std::string& baseUrl,
                        const std::string& path, const std::string& method,
                        const std::map<std::string, std::string>& headers,
                        const std::string& body,
                        std::function<void(int, const std::string&, const std::string&)> done);
  void HandleGetServerNodeResp(uint64_t generation, int result, const std::string& body,
                               const std::string& desc);

  void onRecvLoginResp(const TransportResponse* response);
  int onRecvLogoutResp(const TransportResponse* response);
  int onRecvKickOffNotify(const std::string& desc);
  void FinishLogout(uint32_t serial, int code, const std::string& desc, bool teardown);

  void SendHeartBeatDelay(uint64_t generation);
  void SendHeartBeatRightNow(uint64_t generation);
  void StopHeartBeat();
  void StartReconnectTimer(uint64_t generation);
  void StopReconnectTimer();
  void ReconnectBudgetExpired(uint64_t generation);

  // Stops heartbeat and every timer, releases the HTTP engine, closes the
  // connection, status 0, and moves to a new generation. With a generation
  // other than 0, only while that one is still current: a login started
  // since the caller looked is left alone.
  void Teardown(uint64_t only_generation = 0);
  // Releases the discovery engine while the login of `generation` needs none.
  void ReleaseIdleHttpEngine(uint64_t generation);

  void LoginCallBackUser(LoginCallback callback, void* userdata, uint32_t serialNumber, int code,
                         const std::string& desc);
  void LogoutCallBackUser(LoginCallback callback, void* userdata, uint32_t serialNumber, int code,
                          const std::string& desc);
  void ReportStep(int step, bool onlyWhileLogining);

  void SetLoginStatusLocked(LoginStatus status);
  void TrimErrorListLocked();
  void AppendErrorLocked(const std::string& desc);
  // A text for a log line or a login or logout callback: every secret value
  // held and URL signatures, masked.
  std::string MaskForCaller(const std::string& text) const;
  // The same without the session token (observer texts, which carry it).
  std::string MaskCredentials(const std::string& text) const;
  std::vector<int64_t> TakeTimersLocked();
  void RemoveTimers(const std::vector<int64_t>& ids);

  const std::weak_ptr<ServiceCore> core_;
  const std::weak_ptr<qv_framework::TimerServer> timers_;
  const qv_framework::LoggerRef logger_name_;  // held: no registry lookup per line
  const std::string module_type_;
  // Shared with the HTTP engine, whose lines carry it as it is now.
  const std::shared_ptr<LockedText> tag_;
  // The secret values this manager holds, masked by value in every line of
  // its logger and in every text it hands to callers: the login's sig and
  // authorisation value, and the session token (which only the observer's
  // "sessionId" carries in clear).
  const std::shared_ptr<SecretMasker> credentials_ = std::make_shared<SecretMasker>();
  const std::shared_ptr<SecretMasker> session_ = std::make_shared<SecretMasker>();
  uint64_t log_filter_id_ = 0;

  mutable std::mutex lock_;  // every member below
  LoginStatus status_ = LOGIN_STATUS_NO;
  std::atomic<uint64_t> generation_{1};
  // Counts the transports made by Login. The receive thread learns of a new
  // one through a task queued before the transport exists, so a server
  // message still queued from an earlier transport is recognised there.
  std::atomic<uint64_t> transport_count_{0};
  std::atomic<uint64_t> recv_transport_count_{0};
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<libevent_http::HttpClientManager> http_;
  uint64_t pending_request_ = 0;  // the engine's id of the pending discovery
  uint64_t discovery_seq_ = 0;
  uint64_t pending_discovery_seq_ = 0;

  Json::Value error_list_{Json::arrayValue};
  SourcedValue<std::string> http_type_{std::string("ipv4")};
  std::string api_gateway_;
  LoginParams params_;
  std::string src_ip_;
  int32_t network_type_ = 0;
  uint32_t login_serial_number_ = 0;  // of the login request in flight; 0 = none
  uint32_t session_serial_ = 0;       // of the caller's login call
  int32_t http_connect_timeout_ms_ = 3000;
  int32_t http_timeout_ms_ = 30000;
  int32_t tcp_connect_timeout_ms_ = 30000;
  SourcedValue<int32_t> reconnect_time_ms_{kUnlimitedReconnectMs};
  std::string token_;
  DeviceInfo device_;
  HeartbeatTiming heartbeat_;
  std::list<ServerAddr> server_list_;
  std::map<int, ObserverEventCallback> observers_;
  LoginCallback login_callback_ = nullptr;
  void* login_userdata_ = nullptr;
  bool login_result_pending_ = false;
  PendingLogout logout_;
  FuncExeStepCallback step_callback_ = nullptr;

  int64_t heartbeat_timer_id_ = 0;
  int64_t reconnect_timer_id_ = 0;
  int64_t discovery_timer_id_ = 0;
  DiscoveryBackoff backoff_;
  int64_t last_discovery_start_ms_ = 0;  // steady clock

  std::atomic<bool> initialised_{false};
};

}  // namespace qv_transport_sdk
