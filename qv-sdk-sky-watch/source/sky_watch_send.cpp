// SendData and the transport path: the worker that hands records to the
// transport client, the payload, and the confirmations.
#include <json/json.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "LumoraSkyWatchImp.h"
#include "record_attempt.h"
#include "sky_watch_log.h"
#include "utils/json_helper.h"
#include "utils/log_text.h"
#include "utils/string_convert.h"
#include "utils/thread_helper.h"
#include "utils/time_helper.h"

namespace qv_sky_watch {

namespace {

constexpr int64_t kSweepIntervalMs = 1000;

// Bounded in nesting and never throwing (outside text).
bool ParseJson(const std::string& text, Json::Value* out) {
  if (text.empty()) return false;
  std::string errors;
  return qv_framework::StringToJson(text, out, &errors);
}

bool UsableMainType(int mainType) {
  if (mainType < 0 || mainType >= kRouteSlots) return false;
  return std::find(std::begin(kReservedMainTypes), std::end(kReservedMainTypes), mainType) ==
         std::end(kReservedMainTypes);
}

}  // namespace

// SendData's error lines: up to kRefusalLinesPerSecond a second, the rest
// counted and summarised, so that a host's flood of calls the library
// refuses never makes each call wait for the log file.
#define SW_LOG_REFUSAL(...)                      \
  do {                                           \
    if (RefusalLineDue()) SW_LOG_ERROR(__VA_ARGS__); \
  } while (0)

int LumoraSkyWatchImp::SendData(int mainType, int subType, const char* data, bool viaHttp) {
  try {
    if (data == nullptr || *data == '\0') {
      SW_LOG_REFUSAL("SendStatsData: err: data is empty!!");
      return STATS_ERR_DATA_EMPTY;
    }
    if (qv_transport_client_ == nullptr) {
      SW_LOG_REFUSAL("SendStatsData: SDK NOT INITIALIZED!!");
      return STATS_ERR_NOT_INITIALIZED;
    }
    // Refused here what the transport path could never route: it would
    // circle the buffer. HTTPS carries the main type only as a field.
    if (!viaHttp && !UsableMainType(mainType)) {
      SW_LOG_REFUSAL("SendStatsData: err: main type {} cannot carry records", mainType);
      return STATS_ERR_INVALID_MAIN_TYPE;
    }
    StatsData record;
    record.data = data;
    // Uncompressed, the payload holds at least the whole text: above the
    // frame limit it could never leave.
    if (!viaHttp && !enableCompress_.load() && record.data.size() > kTransportFrameMax) {
      SW_LOG_REFUSAL("SendStatsData: err: record of {} bytes cannot fit a frame uncompressed, main type:{}",
                   record.data.size(), mainType);
      return STATS_ERR_DATA_TOO_LARGE;
    }
    // Checked, not parsed: the worker parses the record when it sends it.
    if (!qv_framework::IsJsonText(record.data)) {
      SW_LOG_REFUSAL("SendStatsData: err: data is not json, main type:{}", mainType);
      return STATS_ERR_JSON;
    }
    bool header_is_object = false;
    {
      std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
      auto it = mainTypeHeaderMap_.find(mainType);
      if (it != mainTypeHeaderMap_.end()) {
        record.header = it->second.header;
        header_is_object = it->second.is_object;
      } else {
        SW_LOG_REFUSAL("SendStatsData: mainType not exist mainTypeHeaderMap_:{},", mainType);
      }
    }
    if (!record.header.empty() && !header_is_object) {
      SW_LOG_REFUSAL("SendStatsData: err: module header of main type {} is not a json object", mainType);
      return STATS_ERR_JSON;
    }
    record.mainType = mainType;
    record.subType = subType;
    GetCurrentTimeString(record.timestamp);
    const uint32_t serial = qv_transport_client_->getNextSerialNumber();
    record.serial_number = serial;
    record.index = 0;
    record.traceId = CreateTraceId();
    try {
      if (viaHttp) {
        http_work_buffer_.Put(std::move(record));
      } else {
        work_buffer_.Put(std::move(record));
      }
    } catch (const std::exception& e) {
      SW_LOG_REFUSAL("SendStatsData: err: {} main type:{}, serial_number:{}", e.what(), mainType, serial);
      return STATS_ERR_BUFFER_FULL;
    }
    if (refusal_lines_.HoldsLines()) ReportSuppressedRefusals(false);
    SW_LOG_INFO("SendStatsData: enter! main type:{}, sub type:{},serial_number:{} ", mainType, subType, serial);
    if (!viaHttp) NoteRecordQueued();
    return 0;
  } catch (const std::exception& e) {
    SW_LOG_REFUSAL("SendStatsData: failed: {}", e.what());
    return STATS_ERR_NOT_INITIALIZED;
  }
}

bool LumoraSkyWatchImp::RefusalLineDue() {
  uint64_t suppressed = 0;
  const bool write = refusal_lines_.Take(qv_framework::LogBudget::SteadyNowMs(), &suppressed);
  if (suppressed > 0) SW_LOG_ERROR("SendStatsData: {} lines suppressed", suppressed);
  return write;
}

void LumoraSkyWatchImp::ReportSuppressedRefusals(bool all) {
  const uint64_t suppressed =
      all ? refusal_lines_.TakeAllSuppressed() : refusal_lines_.TakeSuppressed(qv_framework::LogBudget::SteadyNowMs());
  if (suppressed > 0) SW_LOG_ERROR("SendStatsData: {} lines suppressed", suppressed);
}

void LumoraSkyWatchImp::ProcessTaskThread() {
  SetCurrentThreadName("sky_watch_work");
  while (!work_quit_.load()) {
    const int64_t pause = worker_pause_ms_.load();
    try {
      // The summary of a flood of refusals that has stopped.
      if (refusal_lines_.HoldsLines()) ReportSuppressedRefusals(false);
      ReturnSetAside();
      StatsData record;
      if (TakeSendable(record, pause)) {
        bool skip = record.data.empty();
        if (!skip && record.attempts > 0) {
          // An earlier attempt was confirmed (or dropped) while this copy waited.
          std::lock_guard<std::mutex> guard(pendingDataMutex_);
          skip = pendingDataMap_.find(record.serial_number) == pendingDataMap_.end();
        }
        if (skip) {
          SW_LOG_DEBUG("SendStatsDataInter: serial:{} already confirmed, not sent again", record.serial_number);
        } else if (const int ret = GuardedAttempt("SendStatsDataInter", record.serial_number,
                                                  [&] { return SendStatsDataInter(record); });
                   ret == kTransportErrEncode) {
          DropUnencodable(record, ret);
        } else if (ret != 0) {
          SW_LOG_VERBOSE("ProcessTaskThread: serial:{} not sent, ret:{}, queued again", record.serial_number, ret);
          PutBackLocked(record, "send failed", false);
        }
      } else {
        SW_LOG_VERBOSE("work_buffer_.Get time out: serial:{}", record.serial_number);
      }
      const int64_t now = GetSystemTimeMs();
      if (now - last_sweep_ms_ >= kSweepIntervalMs) {
        last_sweep_ms_ = now;
        RequeueOverdue(now);
      }
    } catch (const std::exception& e) {
      SW_LOG_ERROR("ProcessTaskThread: pass failed: {}", e.what());
    }
    ++worker_passes_;
    std::unique_lock<std::mutex> lock(work_mutex_);
    if (pause > 0) work_cv_.wait_for(lock, std::chrono::milliseconds(pause), [this] { return work_quit_.load(); });
  }
}

bool LumoraSkyWatchImp::TakeSendable(StatsData& record, int64_t pause) {
  // Bounded by what the buffer holds now: records queued meanwhile cannot
  // keep one pass going.
  for (uint32_t budget = work_buffer_.Size() + 1; budget > 0; --budget) {
    record = StatsData();
    // Unpaced, the worker waits in Get for the next record instead.
    if (!(pause == 0 || !work_buffer_.Empty()) || !work_buffer_.Get(record, kBufferGetWaitMs)) return false;
    if (record.data.empty() || MainTypeLoggedIn(record.mainType)) return true;
    SetAside(record);
  }
  return false;
}

bool LumoraSkyWatchImp::MainTypeLoggedIn(int mainType) {
  std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
  auto it = mainTypeHeaderMap_.find(mainType);
  return it != mainTypeHeaderMap_.end() && it->second.is_login;
}

void LumoraSkyWatchImp::SetAside(const StatsData& record) {
  if (set_aside_.Add(record)) {
    SW_LOG_DEBUG("SendStatsDataInter: mainType:{},subType:{},is_login:{}", record.mainType, record.subType, false);
    return;
  }
  SW_LOG_ERROR("SendStatsData: dropped 1 record (main type not logged in, {} records wait for a login already): "
               "main type:{}, serial:{}", set_aside_.Count(), record.mainType, record.serial_number);
  std::lock_guard<std::mutex> guard(pendingDataMutex_);
  pendingDataMap_.erase(record.serial_number);
}

void LumoraSkyWatchImp::ReturnSetAside() {
  if (set_aside_.Count() == 0) return;
  std::vector<StatsData> ready = set_aside_.TakeReady([this](int mainType) { return MainTypeLoggedIn(mainType); });
  for (StatsData& record : ready) PutBackLocked(record, "logged in again", false);
  if (!ready.empty()) SW_LOG_INFO("SendStatsData: {} records of main types logged in again queued", ready.size());
}

// Parses both texts and stamps the header. The four members set here replace any of the same name
// from the caller; the timestamp is the one taken in SendData, so a retry keeps its original time.
bool LumoraSkyWatchImp::ComposeRecord(const StatsData& data, const std::string& headerText,
                                      Json::Value* header, Json::Value* body) {
  if (!ParseJson(data.data, body) || !ParseJson(headerText, header) || !header->isObject()) return false;
  (*header)["traceId"] = data.traceId;
  (*header)["srcIp"] = SrcIp();
  (*header)["swVersion"] = kSkyWatchVersion;
  (*header)["timestamp"] = data.timestamp;
  return true;
}

int LumoraSkyWatchImp::SendStatsDataInter(StatsData data) {
  std::string headerText = data.header;
  {
    std::lock_guard<std::mutex> guard(mainTypeHeaderMutex_);
    auto it = mainTypeHeaderMap_.find(data.mainType);
    // Only a logged-in main type has a route for its confirmation.
    if (it != mainTypeHeaderMap_.end() && !it->second.is_login) {
      SW_LOG_DEBUG("SendStatsDataInter: mainType:{},subType:{},is_login:{}", data.mainType, data.subType,
                   it->second.is_login);
      return STATS_ERR_MODULE_NOT_LOGIN;
    }
    if (headerText.empty() && it != mainTypeHeaderMap_.end()) headerText = it->second.header;
  }
  const int state = is_self_login_.load();
  if (state != kSelfLoginYes || headerText.empty()) {
    SW_LOG_DEBUG("SendStatsDataInter: mainType:{},subType:{},is_self_login_:{}", data.mainType, data.subType,
                 state);
    return STATS_ERR_DATA_EMPTY;
  }
  Json::Value header, body;
  if (!ComposeRecord(data, headerText, &header, &body)) return STATS_ERR_JSON;
  Json::Value payload(Json::objectValue);
  payload["header"] = header;
  payload["body"] = body;
  const std::string text = payload.toStyledString();
  if (qv_transport_client_ == nullptr) {
    SW_LOG_ERROR("SendStatsDataInter: Failed, qv_commonclient_ is null:{}", static_cast<void*>(qv_transport_client_));
    return STATS_ERR_NOT_INITIALIZED;
  }
  data.attempts += 1;
  data.handed_ms = GetSystemTimeMs();
  data.requeued = false;
  {
    std::lock_guard<std::mutex> guard(pendingDataMutex_);
    auto it = pendingDataMap_.find(data.serial_number);
    if (it == pendingDataMap_.end()) {
      pendingDataMap_.emplace(data.serial_number, data);
    } else {
      it->second.attempts = data.attempts;
      it->second.handed_ms = data.handed_ms;
      it->second.requeued = false;
    }
  }
  SW_LOG_INFO("SendStatsDataInter: serial:{}", data.serial_number);
  uint32_t serial = data.serial_number;
  const int ret = qv_transport_client_->serializeSendMsg(
      &serial, static_cast<uint32_t>(data.mainType), static_cast<uint32_t>(data.subType), text.data(),
      static_cast<uint32_t>(text.size()), nullptr, true, 0, nullptr, enableCompress_.load());
  SW_LOG_INFO("SendStatsDataInter: header data:{}, len:{}, ret:{}", qv_framework::PeerText(JsonToString(header)),
              text.size(), ret);
  SW_LOG_DEBUG("SendStatsDataInter: statsBody data:{}, len:{}, ret:{}", qv_framework::PeerText(JsonToString(body)),
               text.size(), ret);
  if (ret != 0) {
    // The client took nothing, so no answer will come: the caller puts this
    // copy back, and the entry waits for it.
    std::lock_guard<std::mutex> guard(pendingDataMutex_);
    auto it = pendingDataMap_.find(data.serial_number);
    if (it != pendingDataMap_.end()) it->second.requeued = true;
  }
  return ret;
}

// Puts a record back or, if the buffer throws, drops it together with its entry. pendingLocked
// must say whether the caller already holds pendingDataMutex_: a std::mutex cannot be taken twice
// by one thread, and erasing without it would race with the callbacks.
bool LumoraSkyWatchImp::PutBackLocked(StatsData& data, const char* why, bool pendingLocked) {
  try {
    work_buffer_.Put(data);
    return true;
  } catch (const std::exception& e) {
    SW_LOG_ERROR("SendStatsData: dropped 1 record ({}, {}): main type:{}, serial:{}", why, e.what(),
                 data.mainType, data.serial_number);
    if (pendingLocked) {
      pendingDataMap_.erase(data.serial_number);
    } else {
      std::lock_guard<std::mutex> guard(pendingDataMutex_);
      pendingDataMap_.erase(data.serial_number);
    }
    return false;
  }
}

void LumoraSkyWatchImp::DropUnencodable(const StatsData& data, int ret) {
  SW_LOG_ERROR("SendStatsData: dropped 1 record (it cannot fit a frame, ret:{}): main type:{}, serial:{}, "
               "data {} bytes", ret, data.mainType, data.serial_number, data.data.size());
  std::lock_guard<std::mutex> guard(pendingDataMutex_);
  pendingDataMap_.erase(data.serial_number);
}

void LumoraSkyWatchImp::onMessageResponse(const qv_transport_sdk::TransportResponse& response) {
  std::lock_guard<std::mutex> guard(pendingDataMutex_);
  const uint32_t serial = response.serialNumber;
  if (response.code == 0 || response.code == 200) {
    // erase returns 0 for a serial already gone, so a repeated confirmation is not counted twice
    // in delivered_.
    if (pendingDataMap_.erase(serial) > 0) {
      ++delivered_;
      SW_LOG_INFO("onMessageResponse: serial:{}", serial);
    }
    return;
  }
  auto it = pendingDataMap_.find(serial);
  if (it == pendingDataMap_.end()) return;
  SW_LOG_ERROR("SendStatsData time out {}", serial);
  // One copy waits in the buffer at a time.
  if (it->second.requeued) return;
  StatsData copy = it->second;
  copy.requeued = true;
  // On failure PutBackLocked has erased the entry, so the iterator may be used again only after a
  // true result.
  if (PutBackLocked(copy, "answer failed", true)) it->second.requeued = true;
}

// The transport client calls this without an object, so the instance is found through instance_;
// an answer that comes when there is none is ignored.
int LumoraSkyWatchImp::sOnMessageResponse(qv_transport_sdk::TransportResponse* response) {
  try {
    LumoraSkyWatchImp* self = instance_.load(std::memory_order_acquire);
    if (self != nullptr && response != nullptr) self->onMessageResponse(*response);
  } catch (const std::exception& e) {
    SW_LOG_ERROR("onMessageResponse: failed: {}", e.what());
  }
  return 0;
}

// Queues again what has had no answer for kUnconfirmedRetryMs. The earlier attempt may still be
// confirmed later; the worker then skips the waiting copy because the entry is gone.
void LumoraSkyWatchImp::RequeueOverdue(int64_t now) {
  size_t requeued = 0;
  std::lock_guard<std::mutex> guard(pendingDataMutex_);
  for (auto it = pendingDataMap_.begin(); it != pendingDataMap_.end();) {
    StatsData& entry = it->second;
    if (entry.requeued || now - entry.handed_ms < kUnconfirmedRetryMs) {
      ++it;
      continue;
    }
    StatsData copy = entry;
    copy.requeued = true;
    try {
      // Done with pendingDataMutex_ held: a worker that takes this copy out at once waits for the
      // mutex before it looks for the entry, and so finds requeued already set.
      work_buffer_.Put(copy);
      entry.requeued = true;
      ++requeued;
      ++it;
    } catch (const std::exception& e) {
      SW_LOG_ERROR("SendStatsData: dropped 1 record (no answer, {}): main type:{}, serial:{}", e.what(),
                   entry.mainType, entry.serial_number);
      // erase gives the next element, so the loop must not step on here. The log line comes first
      // because entry refers into the element being erased.
      it = pendingDataMap_.erase(it);
    }
  }
  if (requeued > 0) SW_LOG_WARN("SendStatsData: {} records without an answer queued again", requeued);
}

size_t LumoraSkyWatchImp::DropTransportRecords() {
  size_t unconfirmed = 0;
  {
    std::lock_guard<std::mutex> guard(pendingDataMutex_);
    for (const auto& [serial, entry] : pendingDataMap_) {
      if (!entry.requeued) ++unconfirmed;  // a requeued one is counted in the buffer
    }
    pendingDataMap_.clear();
  }
  return unconfirmed + work_buffer_.ClearCounted() + set_aside_.Clear();
}

}  // namespace qv_sky_watch
