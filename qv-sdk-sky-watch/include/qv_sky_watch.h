// Public interface of the qv-sky-watch-win statistics library.
//
// A host takes the one instance with GetLumoraSkyWatchShareInstance, logs its
// modules in per main type, gives each its module header, and hands the
// instance statistics records with SendData. Records travel either over the
// library's own transport connection (after Login) or by HTTPS POST to the API
// gateway (after StartStatsHttps), and are retried until the service confirms
// them. Include this header and link qv-sky-watch-win, nothing else.
#pragma once

#if defined(_WIN32)
#if defined(QV_SKY_WATCH_BUILDING)
#define QV_SKY_WATCH_API __declspec(dllexport)
#else
#define QV_SKY_WATCH_API __declspec(dllimport)
#endif
#else
#define QV_SKY_WATCH_API __attribute__((visibility("default")))
#endif

namespace qv_sky_watch {

// Results of the operations (0 is success). Codes of the transport library
// (-174xxx) pass through unchanged where an operation reports one.
constexpr int STATS_OK = 0;
constexpr int STATS_ERR_DATA_EMPTY = -177001;         // no data; or the path cannot send yet
constexpr int STATS_ERR_ALREADY_STARTED = -177002;    // Login joined the existing login
constexpr int STATS_ERR_NOT_INITIALIZED = -177003;    // no transport client / no HTTP client
constexpr int STATS_ERR_MODULE_NOT_LOGIN = -177005;   // the record's main type is logged out
constexpr int STATS_ERR_HTTP_STATUS = -177006;        // upload reply without "statusCode" 0
constexpr int STATS_ERR_HTTP_REPLY_NOT_JSON = -177007;  // upload reply is not a JSON object
constexpr int STATS_ERR_BUFFER_FULL = -177008;        // SendData: the path's buffer is full
constexpr int STATS_ERR_DATA_TOO_LARGE = -177009;     // SendData: the record cannot fit a transport frame
constexpr int STATS_ERR_INVALID_MAIN_TYPE = -174001;  // SendData: a main type the transport path cannot route
constexpr int STATS_ERR_JSON = -174007;               // data or module header is not JSON

// The library's interface. Every operation may be called from any host
// thread; none may be called from a callback or worker of the library.
class ILumoraSkyWatchInterface {
 public:
  virtual ~ILumoraSkyWatchInterface() {}

  // Logs main type `mainType` in. The first Login logs the library's transport
  // client in; later ones join (STATS_ERR_ALREADY_STARTED). Null texts count as "".
  virtual int Login(int mainType, const char* apiGateWay, const char* appId, const char* userId,
                    const char* sig, const char* auth, int authType, int deviceType,
                    const char* subDevice, const char* deviceId) = 0;
  // Logs main type `mainType` out; the last Logout stops the transport path.
  virtual int Logout(int mainType) = 0;
  // The module header (a JSON object text) of the main type's records.
  virtual int SetModuleHeaderParams(int mainType, const char* header) = 0;
  // {"enableCompress": bool, "transport": {transport client configuration}}.
  virtual void SetSdkConfig(const char* config) = 0;
  // Queues one record (a JSON text) for the transport path, or for the HTTPS
  // path when viaHttp. Never waits for the network.
  virtual int SendData(int mainType, int subType, const char* data, bool viaHttp) = 0;
  // Starts (counts) the HTTPS path; the nine values as for Login.
  virtual int StartStatsHttps(int mainType, const char* apiGateWay, const char* appId,
                              const char* userId, const char* sig, const char* auth, int authType,
                              int deviceType, const char* subDevice, const char* deviceId) = 0;
  // Stops (counts down) the HTTPS path; the last stop ends it.
  virtual int StopStatsHttps(int mainType) = 0;
};

// The single instance, created on the first call.
QV_SKY_WATCH_API ILumoraSkyWatchInterface* GetLumoraSkyWatchShareInstance();
// Destroys the instance once both sending paths are stopped; otherwise keeps it.
QV_SKY_WATCH_API void DestroyLumoraSkyWatchShareInstance();
// "10.24.1".
QV_SKY_WATCH_API const char* GetSDKVersion();
// Level name ("verbose" ... "none") of the library's log and its transport client's.
QV_SKY_WATCH_API void SetLogLevel(const char* level);
// Directory of the daily log files; null or "" leaves the library's file alone.
QV_SKY_WATCH_API void SetLogPath(const char* directory);
QV_SKY_WATCH_API void SetLogConsole(bool on);

}  // namespace qv_sky_watch
