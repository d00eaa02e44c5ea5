// The HTTPS sending path: StartStatsHttps / StopStatsHttps, the worker that
// posts one record per pass to the API gateway's upload operation, and the
// reading of its reply.
#include <json/json.h>

#include <exception>
#include <string>
#include <utility>

#include "LumoraSkyWatchImp.h"
#include "record_attempt.h"
#include "sky_watch_log.h"
#include "sky_watch_mask.h"
#include "utils/json_helper.h"
#include "utils/log_text.h"
#include "utils/string_convert.h"
#include "utils/thread_helper.h"

namespace qv_sky_watch {

namespace {

// The application id goes between these two pieces and the signature closes the path as the value
// of the query parameter.
constexpr const char* kUploadPathPrefix = "/v1/lumora/appkey/";
constexpr const char* kUploadPathMiddle = "/skywatch/data/input?sig=";
constexpr const char* kJsonContentType = "application/json";
// A request header value with a line break would end the header early.
constexpr int kUploadHeaderRefused = -174001;

// Bounded in nesting and never throwing (outside text).
bool ParseJson(const std::string& text, Json::Value* out) {
  // A request that brought no body leaves an empty text, which is refused here and so ends as
  // "reply not JSON".
  if (text.empty()) return false;
  std::string errors;
  return qv_framework::StringToJson(text, out, &errors);
}

// What the upload reply says about the record: 0 only for a JSON object
// whose "statusCode" is the integer 0. A code of any other value or kind (one
// no 64-bit integer holds, a fraction, a text, a boolean, null) or none at all
// is a refusal, so the record stays and is posted again.
int ReadUploadReply(const std::string& reply) {
  Json::Value root;
  if (!ParseJson(reply, &root) || !root.isObject()) {
    QV_LOG_ERROR(kConferenceLogger, "GetSdkInfo Error: GetSig GetValue not json");
    return STATS_ERR_HTTP_REPLY_NOT_JSON;
  }
  // Read-only: a missing key reads as null, and null is no integer.
  const Json::Value& status = std::as_const(root)["statusCode"];
  if (!status.isInt64() || status.asInt64() != 0) return STATS_ERR_HTTP_STATUS;
  return 0;
}

}  // namespace

// Every outcome returns 0, so a failed start shows only in the log. The count is raised before the
// checks, which means a start that found no gateway still has to be matched by a StopStatsHttps.
int LumoraSkyWatchImp::StartStatsHttps(int mainType, const char* apiGateWay, const char* appId,
                                       const char* userId, const char* sig, const char* auth,
                                       int authType, int deviceType, const char* subDevice,
                                       const char* deviceId) {
  try {
    SW_LOG_INFO("StartStatsHttps: enter! main type:{}", mainType);
    std::lock_guard<std::mutex> guard(http_mutex_);
    SetInitParam(apiGateWay, appId, userId, sig, auth, authType, deviceType, subDevice, deviceId);
    ++httpStartCount;
    // Cleared before the worker can be created, because its loop tests this flag first and would
    // otherwise end at once after an earlier stop.
    http_stop_ = false;
    const InitValues v = Init();
    if (HasLineBreak(v.auth)) {
      SW_LOG_ERROR("StartStatsHttps: authorization {} holds a line break; uploads are refused until a "
                   "start brings a valid one", MaskSecret(v.auth));
    }
    // No client exists yet after this return, so a later start that brings a gateway can still
    // create it.
    if (v.apiGateWay.empty()) {
      SW_LOG_ERROR("StartStats: url is empty err,return!");
      return 0;
    }
    // Later starts keep the existing client and with it the gateway of the start that created it.
    // Application id, signature and authorization do change, since the worker reads them anew for
    // each record.
    if (!http_client_) {
      http_client_ = qv_transport_sdk::CreateHttpClient(kSkyWatchModule, v.apiGateWay);
      if (!http_client_) {
        SW_LOG_ERROR("StartStatsHttps: no http client for the gateway");
        return 0;
      }
      http_client_->SetKeepAlive(true);
      http_client_->SetRequestTimeout(kHttpRequestTimeoutMs);
      // The worker starts only once the client is set up, which is what lets httpSendData use
      // http_client_ without taking http_mutex_.
      if (!http_work_thread_) {
        http_work_thread_ = std::make_shared<std::thread>([this] { HttpProcessTaskThread(); });
      }
    }
    return 0;
  } catch (const std::exception& e) {
    SW_LOG_ERROR("StartStatsHttps: failed: {}", e.what());
    return 0;
  }
}

// Only the stop that brings the count to 0 ends the path: after two starts the first stop goes
// from 2 to 1 and returns, the second reaches 0 and shuts down.
int LumoraSkyWatchImp::StopStatsHttps(int mainType) {
  try {
    SW_LOG_INFO("StopStatsHttps: enter! main type:{}", mainType);
    std::lock_guard<std::mutex> guard(http_mutex_);
    --httpStartCount;
    if (httpStartCount > 0) return 0;
    // The flag is set first, then the worker's mutex is taken and released. The worker tests the
    // flag under that mutex, so it either sees the stop or is already waiting when the
    // notification comes; otherwise it could miss the wake-up and sleep out its pause.
    http_stop_ = true;
    { std::lock_guard<std::mutex> wake(http_work_mutex_); }
    http_work_cv_.notify_all();
    // The join waits for an upload under way. It happens with http_mutex_ held, so code running on
    // the worker must never take that mutex.
    if (http_work_thread_ && http_work_thread_->joinable()) http_work_thread_->join();
    http_work_thread_.reset();
    // Cleared after the join, since the worker may put a failed record back until its last pass.
    const uint32_t dropped = http_work_buffer_.ClearCounted();
    if (dropped > 0) {
      SW_LOG_ERROR("StopStatsHttps: dropped {} records not yet delivered: the https path stopped", dropped);
    }
    http_client_.reset();
    return 0;
  } catch (const std::exception& e) {
    SW_LOG_ERROR("StopStatsHttps: failed: {}", e.what());
    return 0;
  }
}

void LumoraSkyWatchImp::HttpProcessTaskThread() {
  SetCurrentThreadName("sky_watch_https");
  while (!http_stop_.load()) {
    const int64_t pause = worker_pause_ms_.load();
    try {
      if (refusal_lines_.HoldsLines()) ReportSuppressedRefusals(false);
      StatsData record;
      // Unpaced, the worker waits in Get for the next record instead.
      if ((pause == 0 || !http_work_buffer_.Empty()) && http_work_buffer_.Get(record, kBufferGetWaitMs)) {
        const int result = record.data.empty() ? 0
                           : GuardedAttempt("httpSendData", record.serial_number,
                                            [&] { return HttpSendStatsDataInter(record); });
        if (result == 0 && !record.data.empty()) ++http_delivered_;
        if (result != 0) {
          try {
            http_work_buffer_.Put(record);
          } catch (const std::exception& e) {
            SW_LOG_ERROR("httpSendData: dropped 1 record ({}): main type:{}, serial:{}", e.what(),
                         record.mainType, record.serial_number);
          }
        }
      } else {
        SW_LOG_VERBOSE("work_buffer_.Get time out: serial:{}", record.serial_number);
      }
    } catch (const std::exception& e) {
      SW_LOG_ERROR("HttpProcessTaskThread: pass failed: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(http_work_mutex_);
    if (pause > 0) http_work_cv_.wait_for(lock, std::chrono::milliseconds(pause), [this] { return http_stop_.load(); });
  }
}

int LumoraSkyWatchImp::HttpSendStatsDataInter(StatsData data) {
  std::string headerText = data.header;
  if (headerText.empty()) {
    std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
    auto it = mainTypeHeaderMap_.find(data.mainType);
    if (it != mainTypeHeaderMap_.end()) headerText = it->second.header;
  }
  if (http_stop_.load()) {
    SW_LOG_ERROR("SendStatsDataInter: mainType:{},subType:{},is_self_login_:{}", data.mainType, data.subType,
                 is_self_login_.load());
    return STATS_ERR_DATA_EMPTY;
  }
  Json::Value header, body;
  if (!ComposeRecord(data, headerText, &header, &body)) return STATS_ERR_JSON;
  SW_LOG_INFO("httpSendData http: header data: {}", qv_framework::PeerText(JsonToString(header)));
  Json::Value document(Json::objectValue);
  document["index"] = data.subType == 0 ? data.mainType : 0;
  document["mainType"] = data.mainType;
  document["subType"] = data.subType;
  document["data"]["header"] = header;
  document["data"]["body"] = body;
  const InitValues v = Init();
  return httpSendData(v.appId, v.sig, v.auth, document.toStyledString());
}

int LumoraSkyWatchImp::httpSendData(std::string appId, std::string sig, std::string auth, std::string body) {
  SW_LOG_INFO("httpSendData http.");
  if (!http_client_) return STATS_ERR_NOT_INITIALIZED;
  if (HasLineBreak(auth)) {
    SW_LOG_ERROR("httpSendData: authorization {} refused: it holds a line break", MaskSecret(auth));
    return kUploadHeaderRefused;
  }
  qv_transport_sdk::HttpClient::Headers headers;
  headers["Content-Type"] = kJsonContentType;
  headers["Authorization"] = auth;
  headers["X-TraceId"] = CreateTraceId();
  const std::string path = std::string(kUploadPathPrefix) + EscapeUrlPart(appId, true) + kUploadPathMiddle +
                           EscapeUrlPart(sig, false);
  std::shared_ptr<qv_transport_sdk::HttpResult> result =
      http_client_->PostStringWithHeaders(path.c_str(), headers, body, kJsonContentType);
  std::string reply;
  if (result && result->GetBody() != nullptr) reply.assign(result->GetBody(), result->GetBodySize());
  SW_LOG_DEBUG("httpSendData: body:{}", qv_framework::PeerText(reply));
  return ReadUploadReply(reply);
}

}  // namespace qv_sky_watch
