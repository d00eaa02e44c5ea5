// What an engine's loop thread shares with its engine, and the steps of a
// request, which run on the loop thread (http_loop.cpp: the loop's life;
// http_attempt.cpp: attempts, retries, time-outs and completions). Internal
// to the engine.
#pragma once

#include <event2/http.h>
#include <event2/util.h>
#include <json/json.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http/libevent/dns_cache.h"
#include "net/http/libevent/http_client_manager.h"
#include "utils/sync_queue.h"

struct event_base;
struct evdns_base;

namespace libevent_http {

// A request the loop ended unfinished when it stopped: its completion and
// the "http_request_stopped" report it is called with.
struct StoppedRequest {
  HttpCompletion completion;
  std::string report;
};

// What the loop thread and its engine share. The thread holds a reference,
// so the state outlives an engine destroyed from inside a completion.
struct LoopState {
  LoopState(std::string logger, std::shared_ptr<const qv_transport_sdk::LockedText> tagText)
      : logger_name(std::move(logger)), tag(std::move(tagText)), dns(DnsCache::Instance()) {}

  // The engine's tag as it is now (its owner may replace it meanwhile).
  std::string Tag() const { return tag->Get(); }

  const std::string logger_name;
  const std::shared_ptr<const qv_transport_sdk::LockedText> tag;
  const std::shared_ptr<DnsCache> dns;

  // Loop thread only, once started.
  event_base* base = nullptr;
  evdns_base* dns_base = nullptr;
  event* stop_event = nullptr;
  event* reaper = nullptr;
  bool hand_resolver_over = false;
  std::vector<std::shared_ptr<HttpRequestInfo>> finished;  // freed by the reaper

  qv_framework::TaskQueue tasks;
  // Activated by every push onto `tasks` (from any thread): the loop runs
  // queued work as soon as it is queued and sleeps while there is none.
  // Guarded so that a push racing the loop's exit never touches a freed
  // event; null before the loop exists and after it has ended.
  std::mutex wake_mutex;
  event* wake = nullptr;

  std::mutex start_mutex;
  std::condition_variable start_cv;
  bool started = false;
  bool loop_failed = false;  // no event base: requests are refused

  // Every request from AddRequest until it ends; whoever removes an entry
  // owns that request's one completion. Once a request is here, no thread but
  // the loop's holds it, so that its libevent objects are freed there: Find
  // is for the loop thread, other threads read through PendingTexts (and
  // claim only a request that was never sent).
  std::mutex requests_mutex;
  std::map<HttpRequestId, std::shared_ptr<HttpRequestInfo>> requests;

  // Any thread: the trace id and URL of a pending request as its lines show
  // them, copied under the lock; false when it is not pending.
  bool PendingTexts(HttpRequestId id, std::string* traceId, std::string* url) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    auto it = requests.find(id);
    if (it == requests.end()) return false;
    *traceId = it->second->log_trace_id;
    *url = it->second->ForLog(it->second->masked_url);
    return true;
  }

  std::shared_ptr<HttpRequestInfo> Find(HttpRequestId id) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }

  std::shared_ptr<HttpRequestInfo> Claim(HttpRequestId id) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    auto it = requests.find(id);
    if (it == requests.end()) return nullptr;
    auto request = it->second;
    requests.erase(it);
    return request;
  }

  // The loop thread's body: set-up, the loop, clean-up, then the reports of
  // the requests it ended unfinished.
  static void RunLoop(std::shared_ptr<LoopState> self);
  // Ends every request still pending (without calling back) and frees the
  // loop; returns what is still to be reported.
  std::vector<StoppedRequest> Finalize();
  // Any thread: has the loop run what was just pushed onto `tasks`.
  void Wake();
  static void OnWake(evutil_socket_t, short, void* arg);
  static void OnStop(evutil_socket_t, short, void* arg);
  static void OnReap(evutil_socket_t, short, void* arg);

  // Request steps, loop thread.
  void Send(HttpRequestId id);
  int SendRequest(HttpRequestInfo& r);
  int Fail(HttpRequestInfo& r, int code, const std::string& message);
  void End(HttpRequestInfo& r, int code, const std::string& report, const std::string& body);
  void Retry(HttpRequestInfo& r, Json::Value& report);
  int ScheduleRetry(HttpRequestInfo& r);
  void TimeOut(HttpRequestInfo& r, const char* event_name);
  Json::Value TimeoutReport(HttpRequestInfo& r, const char* event_name) const;

  static void http_request_done(evhttp_request* req, void* arg);
  static void http_on_error(evhttp_request_error error, void* arg);
  static void evhttp_request_timeout_cb(evutil_socket_t, short, void* arg);
  static void retry_timer_cb(evutil_socket_t, short, void* arg);
};

}  // namespace libevent_http
