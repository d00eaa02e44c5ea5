// Asynchronous HTTP engine: one libevent loop on its own thread
// ("HttpClientManager"), requests tried over a list of address attempts with
// spaced retries until a 200 reply, their overall time-out, a cancel or the
// engine's stop. Each request AddRequest takes has its completion run exactly
// once, always on the loop thread: requests still pending at Stop too.
// Work reaches the loop through a task queue whose every push wakes the
// loop at once; an idle engine sleeps without any timer. HTTPS attempts use
// the process's shared TLS context (common/tls_context_cache.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "common/locked_text.h"
#include "common/mask.h"

struct event;
struct evhttp_connection;
struct evhttp_request;
struct evhttp_uri;
struct bufferevent;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace libevent_http {

// (code, report text, response body); see http_codes.h.
using HttpCompletion = std::function<void(int code, const std::string& report,
                                          const std::string& body)>;
// Names a request for CancelRequest; never dereferenced, so a stale id is harmless.
using HttpRequestId = uint64_t;
constexpr HttpRequestId kNoHttpRequest = 0;

struct LoopState;

// One request, owned by its engine's loop state and touched only on the loop
// thread once queued.
class HttpRequestInfo {
 public:
  HttpRequestInfo(LoopState* loop, HttpRequestId id, const std::string& traceId,
                  const std::string& url, const std::map<std::string, std::string>& headers,
                  const std::string& body, int retries, int connectTimeoutMs, int timeoutMs);
  ~HttpRequestInfo();
  HttpRequestInfo(const HttpRequestInfo&) = delete;
  HttpRequestInfo& operator=(const HttpRequestInfo&) = delete;

  void AddAttempt(int family, const std::string& address) { attempts.emplace_back(family, address); }
  int CreateSsl(SSL_CTX* sslCtx);
  // Frees the current attempt's connection (with its bufferevent and TLS
  // object) and parsed URL.
  void ReleaseConnection();
  // Frees every libevent object the request holds; the event base must still exist.
  void ReleaseAll();
  // A text for one of the request's log lines (a caller's URL, header, body
  // or trace id, a peer's reply, a report holding them): its secrets masked
  // first, so that the cut never leaves part of one, then bounded and escaped.
  std::string ForLog(const std::string& text) const;
  // A report of the request (http_codes.h) as its log line shows it: the
  // caller's texts in it (remote host, URL, trace id) masked and bounded as
  // above; its JSON form escapes control characters. Peer texts in a report
  // are bounded when it is made.
  std::string ReportForLog(Json::Value report) const;

  LoopState* loop;
  HttpRequestId id;
  int method;
  std::map<std::string, std::string> headers;
  std::string trace_id;
  std::string log_trace_id;  // the trace id as log lines show it (ForLog)
  std::string url;
  std::string masked_url;  // the URL as logs and reports show it
  // Its Authorization value and sig, masked wherever a peer's text is logged.
  qv_transport_sdk::SecretMasker secrets;
  std::string body;
  Json::Value result;
  std::string response_body;
  HttpCompletion completion;
  std::string host;
  std::string remote_address;
  int port = 0;
  bool keep_alive = true;
  int status = 0;
  int connect_timeout_ms;
  int timeout_ms;
  int retries;
  int64_t attempt_start_ms = 0;
  std::vector<std::pair<int, std::string>> attempts;
  std::vector<std::pair<int, std::string>> tried_attempts;
  event* timeout_event = nullptr;
  event* retry_event = nullptr;
  evhttp_request* request = nullptr;  // in flight; null between attempts
  // The current attempt's request, owned here (evhttp_request_own) so that
  // it is freed on every path, a refused evhttp_make_request included.
  evhttp_request* owned_request = nullptr;
  evhttp_connection* connection = nullptr;
  evhttp_uri* parsed_url = nullptr;
  bufferevent* bev = nullptr;
  SSL* ssl = nullptr;
  bool ended = false;
};

class HttpClientManager {
 public:
  HttpClientManager(const std::string& loggerName, const std::string& tag);
  // With a tag its owner may replace at any time (the network manager's, which
  // a new login extends): every line from then on carries the new one, those
  // of the loop thread too.
  HttpClientManager(const std::string& loggerName, std::shared_ptr<const qv_transport_sdk::LockedText> tag);
  ~HttpClientManager();
  HttpClientManager(const HttpClientManager&) = delete;
  HttpClientManager& operator=(const HttpClientManager&) = delete;

  bool Start();
  // Ends the loop; requests still pending complete with kHttpErrTimeout and
  // an "http_request_stopped" report, on the loop thread as it ends. From
  // any other thread Stop waits for that (it joins the loop thread), so the
  // caller must not hold a lock a completion takes. From the loop thread
  // itself (inside a completion) the thread is detached and reports them
  // once that completion has returned.
  void Stop();
  // AF_INET, AF_INET6 or AF_UNSPEC (the initial value); read by AddRequest.
  void SetAddressFamily(int family);
  // Numeric IPv4 address of every request's last attempt; empty (the
  // default) makes that attempt resolve the host over IPv4.
  void SetFallbackAddress(const std::string& address);

  // Queues a POST of `body` to `url`. Returns kNoHttpRequest, and never
  // calls the completion, when the engine is stopped or has no loop (its
  // event base could not be made); the completion never runs on the
  // caller's thread.
  HttpRequestId AddRequest(const std::string& traceId, const std::string& url,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body, HttpCompletion completion, int retries,
                           int connectTimeoutMs, int timeoutMs);
  // Ends a pending request through its time-out path (code 408) on the loop
  // thread; a finished or unknown id is ignored.
  void CancelRequest(HttpRequestId id);

  // Looks the host up in the process-wide DNS cache.
  static std::string GetCachedAddress(const std::string& host, int family);

 private:
  std::string Tag() const { return tag_->Get(); }

  const std::string logger_name_;
  const std::shared_ptr<const qv_transport_sdk::LockedText> tag_;
  std::atomic<int> family_{0};
  std::mutex settings_mutex_;
  std::string fallback_address_;
  std::shared_ptr<LoopState> CurrentState();

  std::mutex state_mutex_;  // guards state_: AddRequest, CancelRequest and Stop may race
  std::shared_ptr<LoopState> state_;
  std::shared_ptr<std::thread> thread_;
  std::atomic<HttpRequestId> next_id_{1};
};

}  // namespace libevent_http
