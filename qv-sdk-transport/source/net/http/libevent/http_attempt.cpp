// One request's attempts on the loop thread: making the libevent request
// for the attempt at the front, its completion and error callbacks, the
// spaced retry, the overall time-out (also reached by a cancel), and the end
// that calls the completion once.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/log_text.h"
#include "common/mask.h"
#include "common/tls.h"
#include "common/tls_context_cache.h"
#include "net/http/http_codes.h"
#include "net/http/http_limits.h"
#include "net/http/libevent/http_loop_state.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/string_convert.h"
#include "utils/time_helper.h"

namespace libevent_http {
namespace {

constexpr int kMaxConnectTimeoutMs = 10000;
constexpr int kConnectTimeoutGrowth = 2;
// Never retry sooner than this, even with no connect time-out: a peer that
// refuses at once must not turn the loop into a busy loop.
constexpr int kMinRetryDelayMs = 50;
constexpr int kRetryIntervalMs = 500;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr const char* kContentType = "application/json;charset=utf-8";

timeval MsToTimeval(int64_t ms) {
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

int StatusFromRequestError(int error) {
  switch (error) {
    case EVREQ_HTTP_TIMEOUT: return kHttpStatusTimeout;
    case EVREQ_HTTP_EOF: return kHttpStatusBadGateway;
    case EVREQ_HTTP_INVALID_HEADER: return kHttpStatusBadRequest;
    case EVREQ_HTTP_BUFFER_ERROR: return kHttpStatusTooLarge;
    case EVREQ_HTTP_REQUEST_CANCEL: return kHttpStatusTimeout;
    case EVREQ_HTTP_DATA_TOO_LONG: return kHttpStatusTooLarge;
    default: return kHttpStatusBadGateway;
  }
}

void LoopState::Send(HttpRequestId id) {
  std::shared_ptr<HttpRequestInfo> request = Find(id);
  if (request && !request->ended) SendRequest(*request);
}

int LoopState::Fail(HttpRequestInfo& r, int code, const std::string& message) {
  r.result = Json::Value(message);
  r.status = code;
  End(r, code, JsonToString(r.result), std::string());
  return code;
}

void LoopState::End(HttpRequestInfo& r, int code, const std::string& report,
                    const std::string& body) {
  if (r.ended) return;
  r.ended = true;
  std::shared_ptr<HttpRequestInfo> keep = Claim(r.id);
  if (!keep) return;
  // Timers must not fire for an ended request; its connection is freed
  // later by the reaper, outside any callback of that connection.
  if (r.timeout_event) event_del(r.timeout_event);
  if (r.retry_event) event_del(r.retry_event);
  HttpCompletion completion = std::move(r.completion);
  finished.push_back(std::move(keep));
  if (reaper) event_active(reaper, EV_TIMEOUT, 0);
  if (completion) completion(code, report, body);
}

int LoopState::SendRequest(HttpRequestInfo& r) {
  r.status = 0;
  if (r.attempts.empty()) {
    r.attempts.swap(r.tried_attempts);
    r.tried_attempts.clear();
  }
  const std::pair<int, std::string> attempt =
      r.attempts.empty() ? std::make_pair(AF_INET, std::string()) : r.attempts.front();
  r.ReleaseConnection();

  // The overall time-out is armed before anything can fail or retry, so it
  // always ends the request; it counts from the first attempt.
  if (r.timeout_ms > 0 && r.timeout_event == nullptr) {
    r.timeout_event = evtimer_new(base, &LoopState::evhttp_request_timeout_cb, &r);
    if (r.timeout_event) {
      timeval tv = MsToTimeval(r.timeout_ms);
      evtimer_add(r.timeout_event, &tv);
      QV_LOG_INFO(logger_name, "[{}][{}][evHttp]  set timeout:{}", Tag(), r.log_trace_id, r.timeout_ms);
    }
  }

  r.parsed_url = evhttp_uri_parse(r.url.c_str());
  if (r.parsed_url == nullptr) {
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  {} parse failed", Tag(), r.log_trace_id,
                 r.ForLog(r.masked_url));
    return Fail(r, kHttpErrUriParse, r.masked_url + " http uri parse failed");
  }
  const char* scheme = evhttp_uri_get_scheme(r.parsed_url);
  const bool https = scheme && strcasecmp(scheme, "https") == 0;
  if (!https && !(scheme && strcasecmp(scheme, "http") == 0)) {
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp] {}. url must be http or https", Tag(), r.log_trace_id,
                 r.ForLog(r.masked_url));
    return Fail(r, kHttpErrUriScheme, r.masked_url + " uri scheme must be http or https");
  }
  const char* host = evhttp_uri_get_host(r.parsed_url);
  if (host == nullptr || *host == '\0') {
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp] {} uri must have a host", Tag(), r.log_trace_id,
                 r.ForLog(r.masked_url));
    return Fail(r, kHttpErrUriHost, r.masked_url + " http uri must have a host");
  }
  r.host = qv_transport_sdk::tls::StripBrackets(host);
  const std::string host_header = host;
  int port = evhttp_uri_get_port(r.parsed_url);
  if (port == -1) port = https ? kDefaultHttpsPort : kDefaultHttpPort;
  std::string target = evhttp_uri_get_path(r.parsed_url) ? evhttp_uri_get_path(r.parsed_url) : "";
  if (target.empty()) target = "/";
  if (const char* query = evhttp_uri_get_query(r.parsed_url)) target += std::string("?") + query;

  if (https) {
    // The process's shared context, built here on first use (this thread,
    // never the caller's) and rebuilt only when the trust store changes.
    const std::shared_ptr<SSL_CTX> ssl_ctx = qv_transport_sdk::tls::SharedClientContext();
    if (!ssl_ctx) {
      QV_LOG_ERROR(logger_name, "[{}][{}][evHttp] TLS context not available", Tag(), r.log_trace_id);
    }
    if (r.CreateSsl(ssl_ctx.get()) == 0) {
      r.bev = bufferevent_openssl_socket_new(base, -1, r.ssl, BUFFEREVENT_SSL_CONNECTING,
                                             BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
      if (r.bev == nullptr) SSL_free(r.ssl);
    }
  } else {
    r.bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  }
  if (r.bev == nullptr) {
    r.ssl = nullptr;
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  http connection base new failed", Tag(),
                 r.log_trace_id);
    return Fail(r, kHttpErrBufferevent, "http connection base new failed");
  }
  if (https) bufferevent_openssl_set_allow_dirty_shutdown(r.bev, 1);

  std::string address = attempt.second;
  if (address.empty()) address = dns->Lookup(r.host, attempt.first);
  if (!address.empty()) {
    QV_LOG_INFO(logger_name, "[{}][{}][evHttp]  dns cache , host:{}, ip:{}", Tag(), r.log_trace_id,
                r.ForLog(r.host), r.ForLog(address));
  } else {
    address = r.host;
  }
  r.remote_address = address;
  r.port = port;

  r.connection = evhttp_connection_base_bufferevent_new(
      base, hand_resolver_over ? dns_base : nullptr, r.bev, address.c_str(),
      static_cast<uint16_t>(port));
  if (r.connection == nullptr) {
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  evhttp_connection_base_bufferevent_new() failed",
                 Tag(), r.log_trace_id);
    return Fail(r, kHttpErrConnection, "http connection base new failed");
  }
  evhttp_connection_set_family(r.connection, attempt.first);
  QV_LOG_INFO(logger_name, "[{}][{}][evHttp]  set ai_family:{}", Tag(), r.log_trace_id, attempt.first);
  evhttp_connection_set_max_headers_size(r.connection,
                                         qv_transport_sdk::kMaxResponseHeadersSize);
  evhttp_connection_set_max_body_size(r.connection, qv_transport_sdk::kMaxResponseBodySize);
  if (r.retries > 0) {
    evhttp_connection_set_retries(r.connection, r.retries);
    timeval retry_tv = MsToTimeval(kRetryIntervalMs);
    evhttp_connection_set_initial_retry_tv(r.connection, &retry_tv);
  }
  if (r.connect_timeout_ms > 0) {
    timeval tv = MsToTimeval(r.connect_timeout_ms);
    evhttp_connection_set_timeout_tv(r.connection, &tv);
    QV_LOG_INFO(logger_name, "[{}][{}][evHttp]  set connect timeout:{}", Tag(), r.log_trace_id,
                r.connect_timeout_ms);
  }

  evhttp_request* req = evhttp_request_new(&LoopState::http_request_done, &r);
  if (req == nullptr) {
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  http request new failed", Tag(), r.log_trace_id);
    return Fail(r, kHttpErrRequestNew, "http request new failed");
  }
  evhttp_request_own(req);
  r.owned_request = req;
  evhttp_request_set_error_cb(req, &LoopState::http_on_error);
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Host", host_header.c_str());
  evhttp_add_header(out, "Connection", r.keep_alive ? "Keep-Alive" : "Close");
  evhttp_add_header(out, "Content-Type", kContentType);
  for (const auto& [name, value] : r.headers) {
    // libevent would drop such a header and send the request without it.
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  header {} refused: line break in it", Tag(),
                   r.log_trace_id, r.ForLog(name));
      return Fail(r, kHttpErrInvalidHeader, "http header with a line break");
    }
    const bool secret = strcasecmp(name.c_str(), "Authorization") == 0;
    QV_LOG_VERBOSE(logger_name, "[{}][{}][evHttp]  header: {}:{}", Tag(), r.log_trace_id, r.ForLog(name),
                   secret ? qv_transport_sdk::MaskSecret(value) : r.ForLog(value));
    evhttp_add_header(out, name.c_str(), value.c_str());
  }
  if (!r.body.empty()) {
    evbuffer_add(evhttp_request_get_output_buffer(req), r.body.data(), r.body.size());
    QV_LOG_VERBOSE(logger_name, "[{}][{}][evHttp]  Body: {}", Tag(), r.log_trace_id, r.ForLog(r.body));
  }

  r.attempt_start_ms = qv_framework::GetSystemTimeMs();
  r.request = req;
  // An immediate connect failure calls back inside evhttp_make_request; the
  // callbacks only schedule the next attempt, so `r` stays valid here.
  if (evhttp_make_request(r.connection, req, static_cast<evhttp_cmd_type>(r.method),
                          target.c_str()) != 0) {
    r.request = nullptr;
    QV_LOG_ERROR(logger_name, "[{}][{}][evHttp]  evhttp_make_request() failed", Tag(), r.log_trace_id);
    return Fail(r, kHttpErrMakeRequest, "http request evhttp_make_request failed");
  }
  QV_LOG_VERBOSE(logger_name, "[{}][{}][evHttp]  evhttp_make_request() called", Tag(), r.log_trace_id);
  return 0;
}

void LoopState::http_on_error(evhttp_request_error error, void* arg) {
  auto& r = *static_cast<HttpRequestInfo*>(arg);
  LoopState& self = *r.loop;
  r.status = StatusFromRequestError(error);
  r.request = nullptr;
  QV_LOG_ERROR(self.logger_name,
               "[{}][{}][evHttp]  http_on_error req_err is {}->{} HttpRequestInfo is {}", self.Tag(),
               r.log_trace_id, static_cast<int>(error), r.status, static_cast<void*>(&r));
}

void LoopState::http_request_done(evhttp_request* req, void* arg) {
  auto& r = *static_cast<HttpRequestInfo*>(arg);
  LoopState& self = *r.loop;
  if (r.ended) return;
  uint32_t peer_family = 0;
  bufferevent* bev = r.connection ? evhttp_connection_get_bufferevent(r.connection) : nullptr;
  const evutil_socket_t fd = bev ? bufferevent_getfd(bev) : -1;
  if (fd >= 0) {
    uint32_t peer_port = 0;
    std::string peer;
    qv_framework::GetPeerAddress(fd, peer, peer_port, &peer_family);
    if (!peer.empty()) {
      r.remote_address = peer;
      r.port = static_cast<int>(peer_port);
    } else {
      peer_family = 0;
    }
  }
  Json::Value report(Json::objectValue);
  report["event"] = "http_request_done";
  report["remote"] = r.remote_address + ":" + std::to_string(r.port);
  report["family"] = r.attempts.empty() ? 0 : r.attempts.front().first;
  report["elapse"] = static_cast<Json::Int64>(qv_framework::GetSystemTimeMs() - r.attempt_start_ms);
  if (bev) {
    if (int dns_error = bufferevent_socket_get_dns_error(bev)) {
      try {
        report["dns_error"] = qv_framework::AnsiToUtf8(evutil_gai_strerror(dns_error));
      } catch (const std::exception&) {
        report["dns_error"] = dns_error;
      }
    }
    if (unsigned long ssl_error = bufferevent_get_openssl_error(bev)) {
      report["ssl_error"] = static_cast<Json::UInt64>(ssl_error);
    }
  }
  QV_LOG_VERBOSE(self.logger_name,
                 "[{}][{}][evHttp] http_request_done, evhttp_request* is {}, HttpRequestInfo is "
                 "{}, {}",
                 self.Tag(), r.log_trace_id, static_cast<void*>(req), static_cast<void*>(&r),
                 r.ReportForLog(report));
  r.request = nullptr;  // finished; freed with the attempt
  if (req != nullptr) {
    const int code = evhttp_request_get_response_code(req);
    if (code != 0) {
      r.status = code;
    } else {
      report["connect_error"] = "connect timeout or tls timeout";
    }
    report["status"] = r.status;
    evbuffer* in = evhttp_request_get_input_buffer(req);
    const size_t length = in ? evbuffer_get_length(in) : 0;
    r.response_body.resize(length);
    if (length > 0) evbuffer_remove(in, r.response_body.data(), length);
    if (r.status == kHttpStatusOk) {
      if (peer_family == AF_INET || peer_family == AF_INET6) {
        self.dns->Update(r.host, static_cast<int>(peer_family), r.remote_address);
      }
      report["traceid"] = r.trace_id;
      report["uri"] = r.masked_url;
      const std::string text = JsonToString(report);
      QV_LOG_DEBUG(self.logger_name, "[{}][{}][evHttp] http_request_done {}, resbody={}",
                   self.Tag(), r.log_trace_id, r.ReportForLog(report), r.ForLog(r.response_body));
      r.result = report;
      self.End(r, kHttpOk, text, r.response_body);
      return;
    }
    if (const char* line = evhttp_request_get_response_code_line(req)) {
      if (*line) report["response_code_line"] = qv_transport_sdk::PeerText(r.secrets.Mask(line));
    }
    // Logged at every retry: a peer's body only as a bounded prefix.
    report["response_body"] = r.ForLog(r.response_body);
    report["response_body_size"] = static_cast<Json::UInt64>(r.response_body.size());
  } else {
    report["status"] = r.status;
  }
  self.Retry(r, report);
}

void LoopState::Retry(HttpRequestInfo& r, Json::Value& report) {
  report["event"] = "http_on_error";
  if (!r.attempts.empty()) {
    r.tried_attempts.push_back(r.attempts.front());
    r.attempts.erase(r.attempts.begin());
  }
  const int delay = ScheduleRetry(r);
  QV_LOG_INFO(logger_name, "[{}][{}][evHttp] http_request_done, retry {}ms, {}", Tag(), r.log_trace_id,
              delay, r.ReportForLog(report));
  if (r.attempts.empty()) {
    r.attempts.swap(r.tried_attempts);
    r.tried_attempts.clear();
    r.connect_timeout_ms =
        std::min(r.connect_timeout_ms * kConnectTimeoutGrowth, kMaxConnectTimeoutMs);
  }
  r.result = report;
}

int LoopState::ScheduleRetry(HttpRequestInfo& r) {
  if (r.retry_event == nullptr) {
    r.retry_event = evtimer_new(base, &LoopState::retry_timer_cb, &r);
    if (r.retry_event == nullptr) return 0;  // the overall time-out still ends it
  }
  const int64_t elapsed = qv_framework::GetSystemTimeMs() - r.attempt_start_ms;
  const int64_t half = r.connect_timeout_ms / 2;
  int64_t delay = elapsed < half ? half - elapsed : 1;
  delay = std::max<int64_t>(delay, kMinRetryDelayMs);
  timeval tv = MsToTimeval(delay);
  evtimer_add(r.retry_event, &tv);
  return static_cast<int>(delay);
}

void LoopState::retry_timer_cb(evutil_socket_t, short, void* arg) {
  auto& r = *static_cast<HttpRequestInfo*>(arg);
  if (!r.ended) r.loop->SendRequest(r);
}

Json::Value LoopState::TimeoutReport(HttpRequestInfo& r, const char* event_name) const {
  Json::Value report(Json::objectValue);
  report["event"] = event_name;
  report["status"] = kHttpStatusTimeout;
  report["family"] = r.attempts.empty() ? 0 : r.attempts.front().first;
  report["remote"] = r.remote_address + ":" + std::to_string(r.port);
  report["elapse"] = static_cast<Json::Int64>(
      r.attempt_start_ms ? qv_framework::GetSystemTimeMs() - r.attempt_start_ms : 0);
  report["traceid"] = r.trace_id;
  report["uri"] = r.masked_url;
  return report;
}

void LoopState::TimeOut(HttpRequestInfo& r, const char* event_name) {
  if (r.ended) return;
  if (r.request != nullptr) {
    evhttp_cancel_request(r.request);  // http_on_error runs and clears it
    r.request = nullptr;
  }
  dns->Erase(r.host);
  r.status = kHttpStatusTimeout;
  r.result = TimeoutReport(r, event_name);
  const std::string text = JsonToString(r.result);
  QV_LOG_INFO(logger_name, "[{}][{}][evHttp] {}, timeout:{}ms, {}", Tag(), r.log_trace_id, event_name,
              r.timeout_ms, r.ReportForLog(r.result));
  End(r, kHttpErrTimeout, text, std::string());
}

void LoopState::evhttp_request_timeout_cb(evutil_socket_t, short, void* arg) {
  auto& r = *static_cast<HttpRequestInfo*>(arg);
  r.loop->TimeOut(r, "http_request_timeout");
}

}  // namespace libevent_http
