#include "net/http/libevent/http_client_manager.h"

#include <event2/event.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "net/http/http_limits.h"
#include "net/http/libevent/dns_cache.h"
#include "net/http/libevent/http_loop_state.h"
#include "utils/spdlog/logger_helper.h"

namespace libevent_http {

HttpClientManager::HttpClientManager(const std::string& loggerName, const std::string& tag)
    : HttpClientManager(loggerName, std::make_shared<const qv_transport_sdk::LockedText>(tag)) {}

HttpClientManager::HttpClientManager(const std::string& loggerName,
                                     std::shared_ptr<const qv_transport_sdk::LockedText> tag)
    : logger_name_(loggerName), tag_(std::move(tag)) {
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + Tag() + "]libevent_http::HttpClientManager::HttpClientManager");
  qv_transport_sdk::EnableHttpLibeventThreads();
  Start();
}

HttpClientManager::~HttpClientManager() {
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + Tag() + "]libevent_http::HttpClientManager::~HttpClientManager");
  Stop();
}

bool HttpClientManager::Start() {
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + Tag() + "]libevent_http::HttpClientManager::Start");
  if (thread_) return true;
  // No TLS context here: the first HTTPS attempt takes the process's shared
  // one on the loop thread, and an engine that speaks only HTTP never needs it.
  auto state = std::make_shared<LoopState>(logger_name_, tag_);
  thread_ = std::make_shared<std::thread>(&LoopState::RunLoop, state);
  {
    std::unique_lock<std::mutex> lock(state->start_mutex);
    state->start_cv.wait(lock, [&] { return state->started; });
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_ = state;
  return true;
}

void HttpClientManager::Stop() {
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + Tag() + "]libevent_http::HttpClientManager::Stop");
  if (!thread_) return;
  std::shared_ptr<LoopState> state;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state = std::move(state_);
  }
  // Activated rather than a direct loop break: a break issued before the
  // loop thread enters its loop would be forgotten. The loop thread reports
  // the requests still pending before it ends.
  if (state->stop_event) event_active(state->stop_event, EV_TIMEOUT, 0);
  if (std::this_thread::get_id() == thread_->get_id()) {
    thread_->detach();
    QV_LOG_DEBUG(logger_name_, "[{}][evHttp] ~HttpClientManager Detach DispatchThread", Tag());
    thread_.reset();
    return;
  }
  if (thread_->joinable()) thread_->join();
  thread_.reset();
}

void HttpClientManager::SetAddressFamily(int family) {
  qv_framework::FunEntryExitLogger trace(
      logger_name_, "[" + Tag() + "]libevent_http::HttpClientManager::SetAddressFamily");
  family_ = family;
}

void HttpClientManager::SetFallbackAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  fallback_address_ = address;
}

HttpRequestId HttpClientManager::AddRequest(const std::string& traceId, const std::string& url,
                                            const std::map<std::string, std::string>& headers,
                                            const std::string& body, HttpCompletion completion,
                                            int retries, int connectTimeoutMs, int timeoutMs) {
  std::shared_ptr<LoopState> state = CurrentState();
  if (!state) return kNoHttpRequest;
  const HttpRequestId id = next_id_++;
  auto request = std::make_shared<HttpRequestInfo>(state.get(), id, traceId, url, headers, body,
                                                   retries, connectTimeoutMs, timeoutMs);
  const int family = family_;
  request->AddAttempt(family, std::string());
  if (family == AF_INET) {
    request->AddAttempt(AF_INET6, std::string());
  } else if (family == AF_INET6) {
    request->AddAttempt(AF_INET, std::string());
  } else if (family == AF_UNSPEC) {
    request->AddAttempt(AF_INET, std::string());
    request->AddAttempt(AF_INET6, std::string());
  }
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    request->AddAttempt(AF_INET, fallback_address_);
  }
  request->completion = std::move(completion);
  if (state->loop_failed) {
    // No loop to run it, nor to report it: refused, as by a stopped engine.
    QV_LOG_ERROR(logger_name_, "[{}][{}][evHttp] no event loop, request refused", Tag(),
                 request->log_trace_id);
    return kNoHttpRequest;
  }
  {
    // From here on only the loop holds it: the request may end before this
    // call returns, and its libevent objects must be freed on the loop thread.
    std::lock_guard<std::mutex> lock(state->requests_mutex);
    state->requests[id] = std::move(request);
  }
  LoopState* loop = state.get();
  const bool queued = state->tasks.Push([loop, id] { loop->Send(id); });
  if (queued) state->Wake();
  if (!queued) {
    // Stopped meanwhile: nobody will run it (it was never sent, so it holds
    // no libevent object). Drop it unless the loop's shutdown already took it
    // (then it is reported as stopped).
    if (std::shared_ptr<HttpRequestInfo> unsent = state->Claim(id)) {
      unsent->completion = nullptr;
      return kNoHttpRequest;
    }
  }
  return id;
}

void HttpClientManager::CancelRequest(HttpRequestId id) {
  std::shared_ptr<LoopState> state = CurrentState();
  if (!state || id == kNoHttpRequest) return;
  std::string trace_id;
  std::string url;
  if (!state->PendingTexts(id, &trace_id, &url)) return;
  QV_LOG_INFO(logger_name_, "[{}][{}][evHttp] CancelRequest {} ", Tag(), trace_id, url);
  LoopState* loop = state.get();
  // Acted on by the loop thread, and only while the request is still pending.
  const bool queued = state->tasks.Push([loop, id] {
    std::shared_ptr<HttpRequestInfo> pending = loop->Find(id);
    if (pending && !pending->ended) loop->TimeOut(*pending, "http_request_timeout");
  });
  if (queued) state->Wake();
}

std::shared_ptr<LoopState> HttpClientManager::CurrentState() {
  // The copy keeps the state alive for the caller even if Stop takes state_ away meanwhile.
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

std::string HttpClientManager::GetCachedAddress(const std::string& host, int family) {
  // Reads the cache shared by all engines of the process, so it needs no running loop; the result
  // is empty when no valid address is known.
  return DnsCache::Instance()->Lookup(host, family);
}

}  // namespace libevent_http
