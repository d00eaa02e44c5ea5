/*
 * Performs blocking HTTP and HTTPS requests over libevent. The public Get and Post methods funnel
 * into Request, which admits one request at a time, checks its text and calls Run. Run copies the
 * settings, builds the connection and its events, sends, and turns the loop until Running::done is
 * set. OnRequestDone, OnRequestTimeout and OnCancel are called by libevent on the requesting
 * thread and end the request. mutex_ guards the settings and running_, through which Cancel
 * reaches the loop from another thread; request_mutex_ is taken before mutex_.
 */
#include "net/http/http_client_impl.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/tls.h"
#include "common/tls_context_cache.h"
#include "net/http/http_limits.h"
#include "qv/platform/socket.h"

namespace qv_transport_sdk {
namespace {

constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kUsPerMs = 1000;
constexpr int kLowestHttpStatus = 100;
constexpr int kHighestHttpStatus = 599;

// libevent writes the target into the request line as it is: a line break
// in it would start lines of the caller's making.
bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// A header whose name or value holds a line break cannot be sent as given:
// libevent would drop it silently and the request would go out without it.
bool HasBadHeader(const HttpClient::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Statuses a response can carry; anything else (a peer's "20", "8", "-3")
// must not read as one of this client's own codes.
bool IsHttpStatus(int status) { return status >= kLowestHttpStatus && status <= kHighestHttpStatus; }

// "HTTP/<digits>.<digits> <three digits>" followed by a blank or the end of
// the line: the form a status line must have before its number means
// anything.
constexpr size_t kStatusLinePeekBytes = 32;
bool IsStatusLineStart(const char* line, size_t length) {
  std::string text(line, length);
  if (text.compare(0, 5, "HTTP/") != 0) return false;
  size_t i = 5;
  // Moves the shared i past a run of digits and returns the run's length, so the checks below must
  // stay in the order of the line's parts.
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  if (digits() == 0 || i >= text.size() || text[i++] != '.' || digits() == 0) return false;
  if (i >= text.size() || text[i++] != ' ') return false;
  if (digits() != 3) return false;
  // The '\r' case is needed because OnInput cuts the line at '\n' only: a line without a reason
  // phrase still ends in '\r'.
  return i == text.size() || text[i] == ' ' || text[i] == '\r' || text[i] == '\n';
}

bool HasHeader(const HttpClient::Headers& headers, const char* name) {
  for (const auto& entry : headers) {
    // Header names are case-insensitive in HTTP, so a caller's "content-type" counts as
    // "Content-Type".
    if (strcasecmp(entry.first.c_str(), name) == 0) return true;
  }
  return false;
}

// Everything a request creates, released in reverse order on every path.
struct RequestResources {
  evhttp_uri* uri = nullptr;
  std::shared_ptr<SSL_CTX> ssl_ctx;  // the shared one; held for the request
  event_base* base = nullptr;
  bufferevent* bev = nullptr;  // owned here until the connection takes it
  evhttp_connection* connection = nullptr;
  event* timer = nullptr;
  event* cancel = nullptr;
  // Owned here on every path (evhttp_request_own): libevent leaves it
  // unfreed when evhttp_make_request fails after queueing it, so it must
  // never be libevent's to free.
  evhttp_request* request = nullptr;

  ~RequestResources() {
    // Events, connection and request go while their base still exists. event_free also removes a
    // timer that is still pending, so it cannot fire with a pointer to a finished Running.
    if (timer) event_free(timer);
    if (cancel) event_free(cancel);
    // The connection first: it may still hold the request in its queue.
    if (connection) evhttp_connection_free(connection);  // frees bev, socket and SSL
    else if (bev) bufferevent_free(bev);
    if (request) evhttp_request_free(request);
    if (base) event_base_free(base);
    if (uri) evhttp_uri_free(uri);
  }
};

}  // namespace

HttpClientImpl::HttpClientImpl(const std::string& baseUrl, int port)
    : base_url_(baseUrl), port_(port) {
  // libevent gives a base its locks only if threading was enabled before the base was made, and
  // Cancel activates an event from another thread.
  EnableHttpLibeventThreads();
}

HttpClientImpl::~HttpClientImpl() = default;

void HttpClientImpl::SetKeepAlive(bool keepAlive) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_alive_ = keepAlive;
}

void HttpClientImpl::SetExtraFlag(bool flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_flag_ = flag;
}

void HttpClientImpl::SetConnectTimeout(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_timeout_ms_ = ms;
}

// Takes effect with the next request: Run copies the settings once at its start, so a request
// already under way keeps its old timer.
void HttpClientImpl::SetRequestTimeout(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_timeout_ms_ = ms;
}

int HttpClientImpl::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

// Works on a copy, so the caller's headers stay as they are. A Content-Type already among them
// wins over contentType, and a null contentType adds nothing.
HttpClient::Headers HttpClientImpl::WithContentType(const Headers& headers,
                                                    const char* contentType) {
  Headers copy = headers;
  if (contentType != nullptr && !HasHeader(copy, "Content-Type")) {
    copy["Content-Type"] = contentType;
  }
  return copy;
}

std::shared_ptr<HttpResult> HttpClientImpl::GetWithHeadersAndCallbacks(const char* target,
                                                                       const Headers& headers,
                                                                       BodyCallback onBody,
                                                                       ProgressCallback) {
  return Request(EVHTTP_REQ_GET, target, headers, nullptr, 0, onBody);
}

std::shared_ptr<HttpResult> HttpClientImpl::GetWithCallbacks(const char* target,
                                                             BodyCallback onBody,
                                                             ProgressCallback) {
  return Request(EVHTTP_REQ_GET, target, {}, nullptr, 0, onBody);
}

std::shared_ptr<HttpResult> HttpClientImpl::GetWithHeadersAndCallback(const char* target,
                                                                      const Headers& headers,
                                                                      BodyCallback onBody) {
  return Request(EVHTTP_REQ_GET, target, headers, nullptr, 0, onBody);
}

std::shared_ptr<HttpResult> HttpClientImpl::GetWithCallback(const char* target,
                                                            BodyCallback onBody) {
  return Request(EVHTTP_REQ_GET, target, {}, nullptr, 0, onBody);
}

std::shared_ptr<HttpResult> HttpClientImpl::GetWithHeaders(const char* target,
                                                           const Headers& headers) {
  return Request(EVHTTP_REQ_GET, target, headers, nullptr, 0, nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::Get(const char* target) {
  return Request(EVHTTP_REQ_GET, target, {}, nullptr, 0, nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostWithHeaders(const char* target,
                                                            const Headers& headers, void*) {
  return Request(EVHTTP_REQ_POST, target, headers, nullptr, 0, nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostWithArg(const char* target, void*) {
  return Request(EVHTTP_REQ_POST, target, {}, nullptr, 0, nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostStringWithHeaders(const char* target,
                                                                  const Headers& headers,
                                                                  const std::string& body,
                                                                  const char* contentType) {
  // The body travels as pointer and size without a copy; that holds because Request does not
  // return before it has finished with them.
  return Request(EVHTTP_REQ_POST, target, WithContentType(headers, contentType), body.data(),
                 body.size(), nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostString(const char* target,
                                                       const std::string& body,
                                                       const char* contentType) {
  return Request(EVHTTP_REQ_POST, target, WithContentType({}, contentType), body.data(),
                 body.size(), nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostDataWithHeaders(const char* target,
                                                                const Headers& headers,
                                                                const char* data, size_t length,
                                                                const char* contentType) {
  return Request(EVHTTP_REQ_POST, target, WithContentType(headers, contentType), data, length,
                 nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::PostData(const char* target, const char* data,
                                                     size_t length, const char* contentType) {
  return Request(EVHTTP_REQ_POST, target, WithContentType({}, contentType), data, length, nullptr);
}

std::shared_ptr<HttpResult> HttpClientImpl::Post(const char* target) {
  return Request(EVHTTP_REQ_POST, target, {}, nullptr, 0, nullptr);
}

// Returns without waiting for the request to end. With no request under way it does nothing, so a
// Cancel is not saved up for a later request.
void HttpClientImpl::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The libevent request belongs to the requesting thread's loop: hand the
  // cancel to that loop instead of touching the request here.
  if (running_ != nullptr && running_->cancel != nullptr) {
    // The event still exists here: Run clears running_ under this same mutex before its resources
    // are freed.
    event_active(running_->cancel, EV_TIMEOUT, 0);
  } else if (in_request_) {
    cancel_pending_ = true;  // taken up before the request is made
  }
}

std::shared_ptr<HttpResult> HttpClientImpl::Request(int method, const char* target,
                                                    const Headers& headers, const char* body,
                                                    size_t bodySize, const BodyCallback& onBody) {
  // Held until the function returns, callback included. A second thread's request waits here,
  // before it touches in_request_, so a Cancel meanwhile applies to the request that is running.
  std::lock_guard<std::mutex> serial(request_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_request_ = true;
    cancel_pending_ = false;
  }
  // The deleter is made here, so this library's code frees the result whoever drops the last
  // reference.
  std::shared_ptr<HttpResultImpl> result(new HttpResultImpl(),
                                         [](HttpResultImpl* r) { delete r; });
  Running run;
  run.result = result.get();
  const int startup = qv::platform::SocketStartup();
  // A failed startup leaves its own code as the outcome. After a good one, this value stands until
  // a later step sets another.
  result->set_code(startup);
  if (startup == qv::platform::kSocketOk) {
    if (target == nullptr) target = "/";
    if (HasLineBreak(target)) {
      result->set_code(HTTP_CLIENT_REQUEST_REFUSED);
    } else if (HasBadHeader(headers)) {
      result->set_code(HTTP_CLIENT_INVALID_ARGUMENT);
    } else {
      // Writing to a socket the peer has closed raises SIGPIPE, which by default ends the process.
      // The scope spans all of Run, including the teardown of the connection.
      ScopedSigPipeBlock no_sigpipe;
      Run(run, method, target, headers, body, bodySize);
    }
    // Paired with a successful startup only, and reached after Run has closed its socket.
    qv::platform::SocketCleanup();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_request_ = false;
    cancel_pending_ = false;
  }
  // Runs after failed requests too. request_mutex_ is still held, so the callback must not start
  // another request on this client: it would wait for itself.
  if (onBody) onBody(result->GetBody(), result->GetBodySize());
  return result;
}

// Each early return first sets a code and leaves it to res to free what was built so far. run only
// borrows those objects.
void HttpClientImpl::Run(Running& run, int method, const char* target, const Headers& headers,
                         const char* body, size_t bodySize) {
  HttpResultImpl& result = *run.result;
  RequestResources res;
  bool keep_alive;
  int64_t connect_timeout_ms;
  int64_t request_timeout_ms;
  int port;
  {
    // Copied under the lock and then used without it, so setters and Cancel never wait for the
    // network.
    std::lock_guard<std::mutex> lock(mutex_);
    keep_alive = keep_alive_;
    connect_timeout_ms = connect_timeout_ms_;
    request_timeout_ms = request_timeout_ms_;
    port = port_;
  }

  res.uri = evhttp_uri_parse(base_url_.c_str());
  const char* scheme = res.uri ? evhttp_uri_get_scheme(res.uri) : nullptr;
  const char* host = res.uri ? evhttp_uri_get_host(res.uri) : nullptr;
  const bool https = scheme && strcasecmp(scheme, "https") == 0;
  const bool http = scheme && strcasecmp(scheme, "http") == 0;
  // A base such as "example.com/x" parses as a relative reference without scheme or host and ends
  // here. Only scheme, host and port are taken from the base URL; a path in it is not put before
  // target.
  if (!res.uri || !(https || http) || host == nullptr || *host == '\0') {
    result.set_code(HTTP_CLIENT_BAD_URL);
    return;
  }
  if (port == -1) {
    port = evhttp_uri_get_port(res.uri);
    if (port == -1) port = https ? kDefaultHttpsPort : kDefaultHttpPort;
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
  }
  const std::string host_text = host;
  // An IPv6 literal needs its brackets in the URL and the Host header, but address lookup takes it
  // without them.
  const std::string connect_host = tls::StripBrackets(host_text);

  // The TLS context is needed only where TLS is spoken, and is the
  // process's shared one: the trust store is loaded once, not per request.
  if (https) {
    res.ssl_ctx = tls::SharedClientContext();
    if (!res.ssl_ctx) {
      result.set_code(HTTP_CLIENT_TLS_SETUP_FAILED);
      return;
    }
  }
  res.base = event_base_new();
  if (!res.base) {
    result.set_code(HTTP_CLIENT_SETUP_FAILED);
    return;
  }
  if (https) {
    SSL* ssl = SSL_new(res.ssl_ctx.get());
    if (!ssl || !tls::PrepareClientSsl(ssl, host_text)) {
      // No bufferevent owns ssl yet, so the destructor of res would not reach it.
      if (ssl) SSL_free(ssl);
      result.set_code(HTTP_CLIENT_TLS_SETUP_FAILED);
      return;
    }
    // The -1 means no socket yet: one is opened on connecting. Deferred callbacks run from the
    // loop instead of in the middle of TLS processing.
    res.bev = bufferevent_openssl_socket_new(res.base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                             BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!res.bev) SSL_free(ssl);
  } else {
    res.bev = bufferevent_socket_new(res.base, -1, BEV_OPT_CLOSE_ON_FREE);
  }
  if (!res.bev) {
    result.set_code(HTTP_CLIENT_SETUP_FAILED);
    return;
  }
  // A peer that closes TCP without the TLS closing alert is then read as end of stream instead of
  // as an error.
  if (https) bufferevent_openssl_set_allow_dirty_shutdown(res.bev, 1);
  // Sees the response's first bytes before libevent parses them.
  evbuffer_add_cb(bufferevent_get_input(res.bev), &HttpClientImpl::OnInput, &run);

  // On success the connection owns bev; on failure res still does. With no DNS base, libevent
  // looks the name up with a blocking call inside evhttp_make_request, while neither the timer nor
  // a Cancel can be served.
  res.connection = evhttp_connection_base_bufferevent_new(res.base, nullptr, res.bev,
                                                          connect_host.c_str(),
                                                          static_cast<uint16_t>(port));
  if (!res.connection) {
    result.set_code(HTTP_CLIENT_SETUP_FAILED);
    return;
  }
  evhttp_connection_set_max_headers_size(res.connection, kMaxResponseHeadersSize);
  evhttp_connection_set_max_body_size(res.connection, kMaxResponseBodySize);
  // Whole seconds only: 1500 ms becomes 1, while 999 ms becomes 0 and leaves libevent's default in
  // place.
  const int64_t connect_timeout_s = connect_timeout_ms / kMsPerSecond;
  if (connect_timeout_s > 0) {
    evhttp_connection_set_timeout(res.connection, static_cast<int>(connect_timeout_s));
  }

  run.base = res.base;
  run.bev = res.bev;
  run.connection = res.connection;
  if (request_timeout_ms > 0) {
    res.timer = evtimer_new(res.base, &HttpClientImpl::OnRequestTimeout, &run);
    if (!res.timer) {
      result.set_code(HTTP_CLIENT_SETUP_FAILED);
      return;
    }
    // The microsecond part must stay below one million, hence the split: 1500 ms becomes 1 s and
    // 500000 us.
    timeval tv{static_cast<time_t>(request_timeout_ms / kMsPerSecond),
               static_cast<suseconds_t>((request_timeout_ms % kMsPerSecond) * kUsPerMs)};
    // The time runs from here, before connecting, so it covers the request as a whole. A timeout
    // of zero or less makes no timer.
    evtimer_add(res.timer, &tv);
  }
  // With no descriptor, no flags and no event_add, this event fires only when Cancel activates it.
  res.cancel = event_new(res.base, -1, 0, &HttpClientImpl::OnCancel, &run);
  res.request = evhttp_request_new(&HttpClientImpl::OnRequestDone, &run);
  if (!res.cancel || !res.request) {
    result.set_code(HTTP_CLIENT_SETUP_FAILED);
    return;
  }
  evhttp_request_own(res.request);
  run.timer = res.timer;
  run.cancel = res.cancel;
  run.request = res.request;

  evkeyvalq* out = evhttp_request_get_output_headers(res.request);
  for (const auto& [name, value] : headers) evhttp_add_header(out, name.c_str(), value.c_str());
  evhttp_add_header(out, "Host", host_text.c_str());
  evhttp_add_header(out, "Connection", keep_alive ? "Keep-Alive" : "Close");
  // libevent copies the bytes into its own buffer and derives Content-Length from it. Null data or
  // size zero sends an empty body.
  if (body != nullptr && bodySize > 0) {
    evbuffer_add(evhttp_request_get_output_buffer(res.request), body, bodySize);
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Check and publication share one lock, so no Cancel is lost: an earlier one is seen here, a
    // later one finds running_.
    if (cancel_pending_) {
      result.set_code(HTTP_CLIENT_CANCELLED);
      return;
    }
    running_ = &run;
  }
  if (evhttp_make_request(res.connection, res.request, static_cast<evhttp_cmd_type>(method),
                          target) != 0) {
    result.set_code(HTTP_CLIENT_REQUEST_REFUSED);
    // The request never started, so there is nothing to cancel, and done keeps the loop below from
    // being entered.
    run.request = nullptr;
    run.done = true;
  }
  // A callback may already have run inside evhttp_make_request (an immediate
  // connect failure); its loop break would be lost, so the loop watches
  // `done` instead of relying on the break alone.
  while (!run.done) {
    // Nonzero means an error or no events left to wait for; going on would spin without end.
    if (event_base_loop(res.base, EVLOOP_ONCE) != 0) break;
  }
  // The lock is declared after res and so released before res is destroyed. A Cancel from now on
  // only sets cancel_pending_, which Request clears.
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = nullptr;
}

// Ends a request early, for a timeout or a Cancel. Whichever outcome comes first wins; later calls
// return at once.
void HttpClientImpl::Finish(Running& run, int code) {
  if (run.done) return;
  // Set before the cancel below, so that OnRequestDone would return without touching the result if
  // it were still called.
  run.done = true;
  if (code >= 0) run.result->set_code(code);
  if (run.request != nullptr) {
    // This does not free the request, which is owned by RequestResources.
    evhttp_cancel_request(run.request);  // libevent calls nothing more for it
    run.request = nullptr;
  }
  event_base_loopbreak(run.base);
}

void HttpClientImpl::OnInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg) {
  auto& run = *static_cast<Running*>(arg);
  // The callback also runs when bytes are drained, and again for later input; only the first line
  // is judged, once.
  if (run.status_line_checked || info->n_added == 0) return;
  const size_t length = evbuffer_get_length(buffer);
  char head[kStatusLinePeekBytes];
  // Copies without draining, so libevent still finds the whole response in the buffer.
  const ev_ssize_t copied = evbuffer_copyout(buffer, head, std::min(length, sizeof head));
  if (copied <= 0) return;
  const char* eol = static_cast<const char*>(std::memchr(head, '\n', static_cast<size_t>(copied)));
  // Decided once the line has ended or the peek is full; until then, wait.
  if (eol == nullptr && static_cast<size_t>(copied) < sizeof head) return;
  // Leaves out the '\n'. With no line end in a full peek, the 32 bytes are judged as they stand.
  const size_t line = eol ? static_cast<size_t>(eol - head) : static_cast<size_t>(copied);
  run.status_line_checked = true;
  run.status_line_bad = !IsStatusLineStart(head, line);
}

void HttpClientImpl::OnRequestDone(evhttp_request* req, void* arg) {
  auto& run = *static_cast<Running*>(arg);
  if (run.done) return;
  // A null request or status 0 means no response arrived; the code already in the result then
  // stays.
  if (req != nullptr) {
    const int status = evhttp_request_get_response_code(req);
    // For "HTTP/1.1 0200" libevent reports 200, which is in range; only status_line_bad turns it
    // away. The body is not copied in that case.
    if (status != 0 && (run.status_line_bad || !IsHttpStatus(status))) {
      run.result->set_code(HTTP_CLIENT_BAD_STATUS);
    } else if (status != 0) {
      run.result->set_code(status);
      evbuffer* in = evhttp_request_get_input_buffer(req);
      const size_t length = evbuffer_get_length(in);
      std::string& text = run.result->body();
      // The body is copied because the request's buffer is freed when Run returns, while the
      // result goes on to the caller.
      text.resize(length);
      if (length > 0) evbuffer_copyout(in, text.data(), length);
    }
  }
  run.request = nullptr;  // finished: nothing left to cancel
  run.done = true;
  event_base_loopbreak(run.base);
}

void HttpClientImpl::OnRequestTimeout(int, short, void* arg) {
  Finish(*static_cast<Running*>(arg), HTTP_CLIENT_TIMED_OUT);
}

// Runs on the requesting thread's loop, not on the thread that called Cancel, so Finish may touch
// the request without a lock.
void HttpClientImpl::OnCancel(int, short, void* arg) {
  Finish(*static_cast<Running*>(arg), HTTP_CLIENT_CANCELLED);
}

}  // namespace qv_transport_sdk
