// Result codes, login statuses, network events and the small name functions
// of the transport library. The numbers are part of the library's external
// interface: never change them.
#pragma once

#include <cstdint>
#include <string>

namespace qv_transport_sdk {

constexpr int TRANSPORT_OK = 0;
constexpr int TRANSPORT_ERR_INVALID_PARAMS = -174001;
constexpr int TRANSPORT_ERR_ALREADY_INIT = -174004;
constexpr int TRANSPORT_ERR_ENCODE = -174005;
constexpr int TRANSPORT_ERR_DECODE = -174006;
constexpr int TRANSPORT_ERR_JSON = -174007;
constexpr int TRANSPORT_ERR_NOT_CONNECTED = -174008;
constexpr int TRANSPORT_ERR_NOT_LOGIN = -174009;
constexpr int TRANSPORT_ERR_LOGINING = -174010;
constexpr int TRANSPORT_ERR_ALREADY_LOGIN = -174011;  // never returned by this library
constexpr int TRANSPORT_ERR_SERVER_NODES = -174012;
constexpr int TRANSPORT_ERR_TIMEOUT = -174013;
constexpr int TRANSPORT_ERR_HEARTBEAT_TIMEOUT = -174014;
constexpr int TRANSPORT_ERR_CONNECT = -174015;
constexpr int TRANSPORT_ERR_CONNECT_TIMEOUT = -174016;
constexpr int TRANSPORT_ERR_HTTP = -174017;
constexpr int TRANSPORT_ERR_SEND = -174019;
constexpr int TRANSPORT_ERR_HEARTBEAT_SEND = -174029;

// The server's success reason, handed on to callbacks as TRANSPORT_OK.
constexpr uint32_t kServerReasonOk = 200;

// Error values the TCP transport hands to onError/onClose (bufferevent flags).
constexpr int kTcpEventReading = 0x01;
constexpr int kTcpEventWriting = 0x02;
constexpr int kTcpEventEof = 0x10;
constexpr int kTcpEventError = 0x20;
constexpr int kTcpEventTimeout = 0x40;
constexpr int kTcpEventConnected = 0x80;

// Message types on the wire and inside the service core's queues.
constexpr uint32_t kMsgTypeTransportSdk = 10;       // the library's login/logout traffic
constexpr uint32_t kMsgTypeTransportNotify = 11;    // the library's own notifications
constexpr uint32_t kSubTypeLogin = 1;
constexpr uint32_t kSubTypeLogout = 2;
constexpr uint32_t kSubTypeKickedOff = 1;
constexpr uint32_t kMsgTypeHeartBeat = 998;         // reserved: heartbeat frame
constexpr uint32_t kMsgTypeTask = 999;              // reserved: run a callable
constexpr uint32_t kRouteSlots = 1024;              // route table: types 0..1023
constexpr uint32_t kMaxRouteMsgType = kRouteSlots - 1;

enum LoginStatus : int32_t {
  LOGIN_STATUS_NO = 0,
  LOGIN_STATUS_LOGINING = 1,
  LOGIN_STATUS_SUCCESS = 2,
  LOGIN_STATUS_LOGOUTING = 3,
  LOGIN_STATUS_FAILED = 4,
  LOGIN_STATUS_RELOGINING = 5,
  LOGIN_STATUS_RELOGINTIMEOUT = 6,
  LOGIN_STATUS_FROCE_RECONNECT = 7,
};

enum NetworkEvent : int32_t {
  NETWORK_NOT_LOGIN = 0,
  NETWORK_LOGIN_START = 1,
  NETWORK_LOGIN_SUCCESS = 2,
  NETWORK_LOGIN_FAILED = 3,
  NETWORK_LOGINING = 4,
  NETWORK_RELOGIN_SUCCESS = 5,
  NETWORK_RELOGIN_TIMEOUT = 6,
  NETWORK_RELOGIN_FAILED = 7,
  NETWORK_LOGIN_KICKED = 8,
  NETWORK_CONNECT_LOST = 9,
  NETWORK_RECONNECT_CACHED_ADDR = 10,
  NETWORK_AVAILABLE = 11,
};

// Values sent in the login request when the caller left them unset (0).
constexpr int kDeviceTypeUnset = 0;
constexpr int kDeviceTypeDefault = 5;   // "pc windows"
constexpr int kNetworkTypeUnset = 0;
constexpr int kNetworkTypeDefault = 7;  // "OTHER"

std::string LoginStatusName(LoginStatus status);
std::string NetworkEventDesc(NetworkEvent event);
std::string DeviceTypeName(int deviceType);
std::string NetworkTypeName(int networkType);
int MapTransportError(int error);

// The JSON text handed to observers with an event: compact, keys in ascending
// order, "status" holding the event's description text.
std::string MakeNetworkEventDescription(NetworkEvent event, const std::string& desc,
                                        const std::string& extra, const std::string& sessionId,
                                        const std::string& srcip);

}  // namespace qv_transport_sdk
