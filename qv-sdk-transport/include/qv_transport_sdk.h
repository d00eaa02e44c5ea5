// Public interface of the qv-sdk-transport shared library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#if defined(_WIN32)
#if defined(QV_TRANSPORT_BUILDING)
#define QV_TRANSPORT_API __declspec(dllexport)
#else
#define QV_TRANSPORT_API __declspec(dllimport)
#endif
#else
// Keeps the marked functions exported even when the library is compiled with hidden visibility as
// the default.
#define QV_TRANSPORT_API __attribute__((visibility("default")))
#endif

namespace qv_transport_sdk {

// What a message-route callback receives for a response, a server push, a
// time-out or a failed write. Valid only during the callback: copy what you
// need later.
struct TransportResponse {
  int64_t extValue = 0;
  uint32_t serialNumber = 0;  // 0 for a server push
  int32_t code = 0;           // server reason (200 given as 0), or a library code
  uint32_t msgType = 0;
  uint32_t subType = 0;
  // Read exactly length bytes: the two fields travel as a pair, and the defaults, null with 0,
  // stand for an empty payload.
  const char* data = nullptr;
  uint32_t length = 0;
  void* userdata = nullptr;  // as given to serializeSendMsg
  // Starts as an empty text rather than null, as desc does, so a response in which neither was set
  // can still be printed.
  const char* traceId = "";
  const char* desc = "";
};

typedef void (*LoginCallback)(uint32_t serialNumber, int code, const char* desc,
                              const char* jsonParams, void* userdata);
// A plain function pointer cannot carry captured state, and this one has no userdata parameter of
// its own: a handler finds its context in response->userdata.
typedef int (*RouteMessageCallback)(TransportResponse* response);
// Gets no userdata in any form, so a handler has to reach its context through state of its own,
// such as a global.
typedef void (*ObserverEventCallback)(int networkEvent, const char* jsonDesc);
typedef void (*FuncExeStepCallback)(int step, const char* json, void* userdata);

// A transport client. Owned by the caller from CreateClient until it is given
// to ReleaseClient; never delete it directly. The operations keep this order.
class qvTransportClient {
 public:
  virtual ~qvTransportClient() {}

  // Programs built against this header call by position in the virtual table, so inserting,
  // removing or reordering an operation here breaks them until they are rebuilt.
  virtual int setSdkConfig(const char* jsonConfig) = 0;
  virtual void setNetworkType(int networkType) = 0;
  virtual void setUserDeviceInfo(const char* appVersion, int deviceType, const char* subDevice,
                                 const char* imei, const char* deviceId) = 0;
  virtual uint32_t getNextSerialNumber() = 0;
  // traceId is a std::string, so a null pointer must not be passed for it; give an empty string,
  // or use the overload without it.
  virtual int login(uint32_t* serialNumber, const std::string& traceId, const char* jsonParams,
                    LoginCallback callback, void* userdata) = 0;
  virtual int login(uint32_t* serialNumber, const char* jsonParams, LoginCallback callback,
                    void* userdata) = 0;
  virtual int logout(uint32_t* serialNumber, const std::string& traceId, LoginCallback callback,
                     void* userdata) = 0;
  virtual int logout(uint32_t* serialNumber, LoginCallback callback, void* userdata) = 0;
  virtual void reconnect() = 0;
  // The three overloads take 13, 12 and 10 arguments, and that number alone selects one. msgType
  // and subType share a type, so the compiler accepts them swapped.
  virtual int serializeSendMsg(uint32_t* serialNumber, const std::string& traceId, uint32_t msgType,
                               uint32_t subType, const char* data, uint32_t length,
                               const char* router, bool check, int64_t reserved, void* userdata,
                               bool compress, const char* destId, const char* targetIds) = 0;
  virtual int serializeSendMsg(uint32_t* serialNumber, uint32_t msgType, uint32_t subType,
                               const char* data, uint32_t length, const char* router, bool check,
                               int64_t reserved, void* userdata, bool compress,
                               const char* destId, const char* targetIds) = 0;
  virtual int serializeSendMsg(uint32_t* serialNumber, uint32_t msgType, uint32_t subType,
                               const char* data, uint32_t length, const char* router, bool check,
                               int64_t reserved, void* userdata, bool compress) = 0;
  virtual int registerRouteMessageModule(uint32_t msgType, RouteMessageCallback callback) = 0;
  virtual int registerObserverEvent(int key, ObserverEventCallback callback) = 0;
  virtual int registerFuncExeStepCallback(FuncExeStepCallback callback) = 0;
  virtual int unRegisterObserverEvent(int key, int registrationId) = 0;
  virtual int setLocalSdkConfig(const char* jsonConfig) = 0;
};

class HttpClient;  // qv_http_client.h

QV_TRANSPORT_API qvTransportClient* CreateClient(const char* moduleName);
QV_TRANSPORT_API int ReleaseClient(qvTransportClient* client);
QV_TRANSPORT_API const char* GetVersion();
QV_TRANSPORT_API void SetLogLevel(const char* moduleName, const char* level);
QV_TRANSPORT_API void SetLogPath(const char* moduleName, const char* directory);
QV_TRANSPORT_API void SetLogConsole(const char* moduleName, bool on);

// std::string and std::shared_ptr cross the library boundary here, so caller and library must be
// built with compatible compilers and standard libraries.
QV_TRANSPORT_API std::shared_ptr<HttpClient> CreateHttpClient(const char* moduleName,
                                                              const std::string& baseUrl);
QV_TRANSPORT_API std::shared_ptr<HttpClient> CreateHttpClient(const char* moduleName,
                                                              const std::string& baseUrl, int port);

}  // namespace qv_transport_sdk
