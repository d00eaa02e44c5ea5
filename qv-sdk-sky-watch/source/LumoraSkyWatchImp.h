// The statistics library's one instance: login per main type over one
// transport client, module headers and configuration, and the two sending
// paths with their buffers and workers.
//
// Threads:
//   - host threads call the interface operations;
//   - "sky_watch_work" (work_thread_) drains work_buffer_ into the transport
//     client, one record per 50 ms pass, started by the first successful
//     login result and joined by the last Logout (or the destructor);
//   - "sky_watch_https" (http_work_thread_) posts http_work_buffer_ to the API
//     gateway, one record per 50 ms pass, started by the first StartStatsHttps
//     and joined by the last StopStatsHttps (or the destructor);
//   - the transport client's receive thread (and its send thread for a failed
//     write) runs the static callbacks.
//
// Lock order: instance_mutex_ first, never while another is held;
// http_mutex_ before worker_mutex_; pendingDataMutex_ may be held while a
// buffer's own lock is taken, never the other way round; mainTypeHeaderMutex_
// and pendingDataMutex_ are never held together; init_mutex_ is a leaf.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CEventBuffer.h"
#include "login_claims.h"
#include "qv_http_client.h"
#include "qv_sky_watch.h"
#include "qv_transport_sdk.h"
#include "set_aside_records.h"
#include "stats_data.h"
#include "utils/log_budget.h"

namespace qv_sky_watch {

constexpr const char* kSkyWatchVersion = "10.24.1";
constexpr const char* kSkyWatchLogger = "sky-watch";
constexpr const char* kSkyWatchModule = "sky-watch";
constexpr const char* kSkyWatchLogFile = "qv-sdk-sky-watch.log";
// The logger of the one line the upload path writes elsewhere.
constexpr const char* kConferenceLogger = "CQVConferenceImpl";

constexpr uint32_t kWorkBufferMax = 1048576;
// Lines a second that say a record was refused; the rest are counted.
constexpr size_t kRefusalLinesPerSecond = 10;
constexpr uint32_t kHttpWorkBufferMax = 1073741824;
constexpr int64_t kBufferGetWaitMs = 100;   // a worker's wait for a record
constexpr int64_t kWorkerPauseMs = 50;      // a worker's pause after every pass
constexpr int64_t kHttpRequestTimeoutMs = 3000;
// A record handed to the transport client whose confirmation has not come
// after this long is queued again (the client's own request time-out is 5 s;
// this catches an answer that was lost on the way).
constexpr int64_t kUnconfirmedRetryMs = 30000;

// The transport client's largest frame (its payload, compressed or not, must
// fit), and its result for a message it cannot encode into one: such a
// record can never leave.
constexpr size_t kTransportFrameMax = 16u * 1024u * 1024u;
constexpr int kTransportErrEncode = -174005;

// is_self_login_ values.
constexpr int kSelfLoginNo = 0;
constexpr int kSelfLoginYes = 1;
constexpr int kSelfLoginAgain = 2;  // the transport client is logging in again

// Message types no statistics record may use: the transport client's own
// traffic (login/logout, notifications, heartbeat, tasks); and the route
// table's size, beyond which no confirmation can be routed.
constexpr int kReservedMainTypes[] = {10, 11, 998, 999};
constexpr int kRouteSlots = 1024;

struct MainTypeHeader {
  std::string header;
  bool is_login = false;
  // Whether `header` reads as a JSON object, found once when it is set:
  // SendData refuses records under any other header without reading it.
  bool is_object = false;
};

class LumoraSkyWatchImp : public ILumoraSkyWatchInterface {
 public:
  LumoraSkyWatchImp();
  ~LumoraSkyWatchImp() override;
  LumoraSkyWatchImp(const LumoraSkyWatchImp&) = delete;
  LumoraSkyWatchImp& operator=(const LumoraSkyWatchImp&) = delete;

  int Login(int mainType, const char* apiGateWay, const char* appId, const char* userId,
            const char* sig, const char* auth, int authType, int deviceType, const char* subDevice,
            const char* deviceId) override;
  int Logout(int mainType) override;
  int SetModuleHeaderParams(int mainType, const char* header) override;
  void SetSdkConfig(const char* config) override;
  int SendData(int mainType, int subType, const char* data, bool viaHttp) override;
  int StartStatsHttps(int mainType, const char* apiGateWay, const char* appId, const char* userId,
                      const char* sig, const char* auth, int authType, int deviceType,
                      const char* subDevice, const char* deviceId) override;
  int StopStatsHttps(int mainType) override;

  static LumoraSkyWatchImp* GetSharedInstance();
  static void DestroySharedIntance();

  // The time text of now, and the millisecond clock value it was made from.
  static int64_t GetCurrentTimeString(std::string& out);

  // The workers' pause after every pass (kWorkerPauseMs unless changed).
  // 0 lets a worker take the next record as soon as it is queued; the
  // benchmarks use it to show what the pacing costs.
  void SetWorkerPauseMs(int64_t ms) { worker_pause_ms_ = ms < 0 ? 0 : ms; }

  // A smaller bound for the transport buffer than kWorkBufferMax. Only before
  // the first Login or StartStatsHttps, while no other thread reaches it.
  void SetTransportBufferMax(uint32_t max) { work_buffer_.SetMaxSize(max); }

  // Read-only views for diagnostics and tests.
  static int SelfLoginState() { return is_self_login_.load(); }
  static LumoraSkyWatchImp* CurrentInstance() { return instance_.load(std::memory_order_acquire); }
  int LoginCount() const { return loginCount.load(); }
  int HttpStartCount();
  size_t PendingCount();
  uint32_t QueuedCount() { return work_buffer_.Size(); }
  // Transport records waiting apart for their main type's next login.
  size_t SetAsideCount() const { return set_aside_.Count(); }
  uint32_t HttpQueuedCount() { return http_work_buffer_.Size(); }
  // Records the service confirmed: transport answers of success, accepted uploads.
  uint64_t DeliveredCount() const { return delivered_.load(); }
  uint64_t HttpDeliveredCount() const { return http_delivered_.load(); }
  // Passes the transport worker has made (each hands over at most one record).
  uint64_t WorkerPasses() const { return worker_passes_.load(); }
  bool EnableCompress() const { return enableCompress_.load(); }
  bool WorkStopped() const { return work_stop_.load(); }
  bool HttpStopped() const { return http_stop_.load(); }
  bool WorkerRunning();
  bool HttpWorkerRunning();
  std::string SrcIp();
  MainTypeHeader HeaderOf(int mainType);
  qv_transport_sdk::qvTransportClient* TransportClient() const { return qv_transport_client_; }

 private:
  // The nine initialisation values, copied out under init_mutex_.
  struct InitValues {
    std::string apiGateWay, appId, userId, sig, auth;
    int authType = 0, deviceType = 0;
    std::string subDevice, deviceId;
  };

  void initTransport();
  int SetInitParam(const char* apiGateWay, const char* appId, const char* userId, const char* sig,
                   const char* auth, int authType, int deviceType, const char* subDevice,
                   const char* deviceId);
  InitValues Init();

  // Transport path.
  void ProcessTaskThread();
  int SendStatsDataInter(StatsData data);
  void onMessageResponse(const qv_transport_sdk::TransportResponse& response);
  // Builds the header object of a record; false when header or data is not a
  // JSON object / JSON value.
  bool ComposeRecord(const StatsData& data, const std::string& headerText, Json::Value* header,
                     Json::Value* body);
  // Puts a record back into work_buffer_; when the buffer refuses it, drops it
  // with an error line (and its pending entry). Caller may hold pendingDataMutex_.
  bool PutBackLocked(StatsData& data, const char* why, bool pendingLocked);
  // The next record whose main type is logged in, within the pass's wait;
  // records met on the way whose main type is not are set aside.
  bool TakeSendable(StatsData& record, int64_t pause);
  bool MainTypeLoggedIn(int mainType);
  void SetAside(const StatsData& record);
  // Queues again the set-aside records of main types logged in again.
  void ReturnSetAside();
  // Drops a record the transport client cannot encode into a frame, with an
  // error line (and its pending entry): another attempt would fail alike.
  void DropUnencodable(const StatsData& data, int ret);
  // Queues again the unconfirmed records whose answer is overdue.
  void RequeueOverdue(int64_t now);
  // The library's login ended without a Logout (refused, given up, kicked
  // off): says so once, with the records that wait for the next Login.
  void ReportLoginEnded(const std::string& why);
  // A record was queued for the transport path: while the login has ended,
  // each doubling of the queue is said again, so a pile never grows unseen.
  void NoteRecordQueued();
  // With the path stopped: the routes of the main types not logged in go.
  void RemoveRoutesOfLoggedOut();
  // Whether an error line of SendData may be written now, within
  // refusal_lines_; writes the count of those suppressed before it first.
  bool RefusalLineDue();
  // The summary of refusal lines held back: those of a second that has
  // ended, or with `all` every one.
  void ReportSuppressedRefusals(bool all);
  // Starts the transport path's worker for the login of `epoch`; nothing
  // once a last Logout has ended that login (its StopWorker comes after it
  // raises the epoch, so a worker started before is stopped there).
  void StartWorkerIfNeeded(uint32_t epoch);
  void StopWorker();
  size_t DropTransportRecords();

  // HTTPS path (LumoraSkyWatchHttp.cpp).
  void HttpProcessTaskThread();
  int HttpSendStatsDataInter(StatsData data);
  int httpSendData(std::string appId, std::string sig, std::string auth, std::string body);

  // Static callbacks the transport client calls.
  static void loginResultCallback(uint32_t serialNumber, int code, const char* desc,
                                  const char* jsonParams, void* userdata);
  static void logoutResultCallback(uint32_t serialNumber, int code, const char* desc,
                                   const char* jsonParams, void* userdata);
  static void sOnNetworkEvent(int event, const char* desc);
  static int sOnMessageResponse(qv_transport_sdk::TransportResponse* response);

  // Members in the order of the design, then this implementation's own.
  std::shared_ptr<std::thread> work_thread_;
  std::shared_ptr<std::thread> http_work_thread_;
  std::atomic<bool> http_stop_{false};
  std::atomic<bool> work_stop_{false};
  helper::CEventBuffer<StatsData> work_buffer_{kHttpWorkBufferMax};
  helper::CEventBuffer<StatsData> http_work_buffer_{kHttpWorkBufferMax};
  std::map<uint32_t, StatsData> pendingDataMap_;
  std::map<int, MainTypeHeader> mainTypeHeaderMap_;
  std::mutex pendingDataMutex_;
  std::condition_variable work_cv_;
  std::condition_variable http_work_cv_;
  std::mutex work_mutex_;
  std::mutex http_work_mutex_;
  std::mutex http_mutex_;
  std::mutex mainTypeHeaderMutex_;
  qv_transport_sdk::qvTransportClient* qv_transport_client_ = nullptr;
  std::atomic<int> observer_id_{0};  // written by Login and StartStatsHttps alike
  std::atomic<bool> enableCompress_{true};
  std::shared_ptr<qv_transport_sdk::HttpClient> http_client_;
  std::string srcIp_;
  std::string apiGateWay_, appId_, userId_, sig_, auth_;
  int authType_ = 0, deviceType_ = 0;
  std::string subDevice_, deviceId_;
  int httpStartCount = 0;
  std::atomic<int> loginCount{0};

  // Guards srcIp_ and the nine initialisation values (the workers read them
  // while Login and StartStatsHttps write).
  std::mutex init_mutex_;
  // Guards work_thread_: a late login result may start the worker while a
  // Logout or the destructor stops it.
  std::mutex worker_mutex_;
  // Tells the running worker to end; unlike work_stop_, nothing but the
  // start of a new worker clears it (StartStatsHttps clears work_stop_).
  std::atomic<bool> work_quit_{false};
  std::atomic<int64_t> worker_pause_ms_{kWorkerPauseMs};
  // The main types' Logins behind loginCount (guarded by login_state_mutex_).
  LoginClaims claims_;
  // Set (under login_state_mutex_) when the login ended without a Logout;
  // cleared by the next login request, a successful login, the last Logout.
  std::atomic<bool> login_ended_{false};
  // The queue length the last line about waiting records gave.
  std::atomic<uint32_t> waiting_reported_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> http_delivered_{0};
  std::atomic<uint64_t> worker_passes_{0};
  // Transport records of main types without a login (see set_aside_records.h).
  SetAsideRecords set_aside_{kWorkBufferMax};
  // When the last overdue sweep ran (worker thread only).
  int64_t last_sweep_ms_ = 0;
  // SendData's lines about records it could not queue: a host calling from
  // many threads against a full buffer would otherwise write one each.
  qv_framework::LogBudget refusal_lines_{kRefusalLinesPerSecond};

  static std::atomic<LumoraSkyWatchImp*> instance_;
  static std::mutex instance_mutex_;
  static std::atomic<int> is_self_login_;
  // A login request whose result has not come yet.
  static std::atomic<bool> login_pending_;
  // Raised by every last Logout, before it stops the worker: a login result
  // of an older epoch is stale.
  static std::atomic<uint32_t> login_epoch_;
  // Whether network events still speak for the library's login: cleared by
  // the last Logout, set when the observer is registered.
  static bool observer_active_;
  // Orders the login state's changes by the callbacks against the last
  // Logout, so that an event or result already under way cannot undo it.
  // A leaf lock (only init_mutex_ is taken inside it).
  static std::mutex login_state_mutex_;
};

}  // namespace qv_sky_watch
