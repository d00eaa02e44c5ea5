// One request of the asynchronous engine: what it holds, and its release.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>

#include "common/log_text.h"
#include "common/mask.h"
#include "common/tls.h"
#include "net/http/libevent/http_client_manager.h"
#include "net/http/libevent/http_loop_state.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"

namespace libevent_http {
namespace {

std::string MaskUrl(const std::string& url) {
  return qv_transport_sdk::MaskQueryParams(url, {"sig"});
}

// Gives 0 to 15, or -1 for anything else, which is how SigOf spots a malformed escape; 'B' gives
// 'B' - 'A' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "sig" query value of a URL, percent-decoded; empty when there is none.
std::string SigOf(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return std::string();
  // A match counts only at the start of a parameter: in "?xsig=1&sig=2" the first hit follows 'x'
  // and is passed over, the second follows '&'. The search starts at the '?', so there is always a
  // character before a match.
  size_t at = url.find("sig=", query);
  while (at != std::string::npos && url[at - 1] != '?' && url[at - 1] != '&') at = url.find("sig=", at + 1);
  if (at == std::string::npos) return std::string();
  const size_t begin = at + 4;
  // A value that runs to the end of the URL makes the search return npos, which min turns into the
  // URL's length.
  const size_t end = std::min(url.find_first_of("&#", begin), url.size());
  std::string value;
  for (size_t i = begin; i < end; ++i) {
    // An escape must lie wholly inside the value: "%2B" becomes 2 * 16 + 11 = 43, a '+', while
    // "%2" at the end or "%zz" is copied as it stands.
    if (url[i] == '%' && i + 2 < end && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
      value.push_back(static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2])));
      i += 2;
    } else {
      value.push_back(url[i]);
    }
  }
  return value;
}

}  // namespace

HttpRequestInfo::HttpRequestInfo(LoopState* loopState, HttpRequestId requestId,
                                 const std::string& traceId, const std::string& requestUrl,
                                 const std::map<std::string, std::string>& requestHeaders,
                                 const std::string& requestBody, int retryCount,
                                 int connectTimeoutMs, int timeoutMs)
    : loop(loopState),
      id(requestId),
      method(EVHTTP_REQ_POST),
      trace_id(traceId),
      url(requestUrl),
      masked_url(MaskUrl(requestUrl)),
      body(requestBody),
      connect_timeout_ms(connectTimeoutMs),
      timeout_ms(timeoutMs),
      retries(retryCount) {
  for (const auto& entry : requestHeaders) headers[entry.first] = entry.second;
  std::string authorization;
  // Compared without regard to case, as HTTP header names are; a lookup in the map would miss
  // "authorization".
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), "Authorization") == 0) authorization = value;
  }
  // Has to come before ForLog below, which masks with these values.
  secrets.Set({authorization, SigOf(requestUrl)});
  log_trace_id = ForLog(trace_id);
}

std::string HttpRequestInfo::ForLog(const std::string& text) const {
  return qv_transport_sdk::PeerText(secrets.Mask(text));
}

// Takes the report by value, so the masking changes only this copy; Finalize hands the completion
// the text of the unmasked one.
std::string HttpRequestInfo::ReportForLog(Json::Value report) const {
  for (const char* key : {"remote", "uri", "traceid"}) {
    // Tested first because operator[] on a non-const Json::Value would add a null member for an
    // absent key.
    if (!report.isMember(key) || !report[key].isString()) continue;
    report[key] =
        qv_transport_sdk::BoundedText(secrets.Mask(report[key].asString()), qv_transport_sdk::kLogPeerTextMax);
  }
  return qv_framework::JsonToString(report);
}

// Does nothing more after an earlier ReleaseAll, such as Finalize's, since each pointer is nulled
// once freed.
HttpRequestInfo::~HttpRequestInfo() { ReleaseAll(); }

void HttpRequestInfo::ReleaseConnection() {
  if (connection) {
    QV_LOG_VERBOSE(loop->logger_name, "[{}][{}][evHttp]  connection_free:{}", loop->Tag(), log_trace_id,
                   static_cast<void*>(connection));
    evhttp_connection_free(connection);  // with its bufferevent, socket and TLS object
  } else if (bev) {
    // No connection took the bufferevent over, so it is still this object's to free.
    bufferevent_free(bev);
  }
  connection = nullptr;
  bev = nullptr;
  ssl = nullptr;
  // Only cleared; the free goes through owned_request.
  request = nullptr;
  // After the connection, which may still hold it in its queue.
  if (owned_request) {
    evhttp_request_free(owned_request);
    owned_request = nullptr;
  }
  if (parsed_url) {
    QV_LOG_VERBOSE(loop->logger_name, "[{}][{}][evHttp]  uri_free:{}", loop->Tag(), log_trace_id,
                   static_cast<void*>(parsed_url));
    evhttp_uri_free(parsed_url);
    parsed_url = nullptr;
  }
}

// Freeing a timer event also disarms it, so neither can fire into a request that is gone.
// ReleaseConnection alone leaves both timers as they are.
void HttpRequestInfo::ReleaseAll() {
  if (timeout_event) {
    QV_LOG_VERBOSE(loop->logger_name, "[{}][{}][evHttp]  timeout event_free:{}", loop->Tag(),
                   log_trace_id, static_cast<void*>(timeout_event));
    event_free(timeout_event);
    timeout_event = nullptr;
  }
  if (retry_event) {
    QV_LOG_VERBOSE(loop->logger_name, "[{}][{}][evHttp]  retry_timer event_free:{}", loop->Tag(),
                   log_trace_id, static_cast<void*>(retry_event));
    event_free(retry_event);
    retry_event = nullptr;
  }
  ReleaseConnection();
}

// Needs host to be set already. Returns 0 with ssl set, or -1 with ssl null.
int HttpRequestInfo::CreateSsl(SSL_CTX* sslCtx) {
  ssl = sslCtx ? SSL_new(sslCtx) : nullptr;
  if (ssl == nullptr) return -1;
  // The certificate is checked against the URL's host even when the
  // connection goes to a cached or fallback address.
  if (!qv_transport_sdk::tls::PrepareClientSsl(ssl, host)) {
    // Nothing else holds the object yet, and ReleaseConnection merely nulls ssl, so it must be
    // freed here.
    SSL_free(ssl);
    ssl = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace libevent_http
