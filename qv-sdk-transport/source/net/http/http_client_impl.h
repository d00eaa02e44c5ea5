#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/http/http_result_impl.h"
#include "qv_http_client.h"

struct event_base;
struct bufferevent;
struct evhttp_connection;
struct evhttp_request;
struct event;
struct evbuffer;
struct evbuffer_cb_info;

namespace qv_transport_sdk {

// Blocking client: each request builds its own loop and connection on the
// caller's thread and tears them down before returning. HTTPS requests take
// their TLS objects from the process's shared context (tls_context_cache.h).
class HttpClientImpl final : public HttpClient {
 public:
  HttpClientImpl(const std::string& baseUrl, int port);
  ~HttpClientImpl() override;

  void SetKeepAlive(bool keepAlive) override;
  void SetExtraFlag(bool flag) override;
  void SetConnectTimeout(int64_t ms) override;
  void SetRequestTimeout(int64_t ms) override;
  std::shared_ptr<HttpResult> GetWithHeadersAndCallbacks(const char* target, const Headers& headers,
                                                         BodyCallback onBody,
                                                         ProgressCallback unused) override;
  std::shared_ptr<HttpResult> GetWithCallbacks(const char* target, BodyCallback onBody,
                                               ProgressCallback unused) override;
  std::shared_ptr<HttpResult> GetWithHeadersAndCallback(const char* target, const Headers& headers,
                                                        BodyCallback onBody) override;
  std::shared_ptr<HttpResult> GetWithCallback(const char* target, BodyCallback onBody) override;
  std::shared_ptr<HttpResult> GetWithHeaders(const char* target, const Headers& headers) override;
  std::shared_ptr<HttpResult> Get(const char* target) override;
  std::shared_ptr<HttpResult> PostWithHeaders(const char* target, const Headers& headers,
                                              void* reserved) override;
  std::shared_ptr<HttpResult> PostWithArg(const char* target, void* reserved) override;
  std::shared_ptr<HttpResult> PostStringWithHeaders(const char* target, const Headers& headers,
                                                    const std::string& body,
                                                    const char* contentType) override;
  std::shared_ptr<HttpResult> PostString(const char* target, const std::string& body,
                                         const char* contentType) override;
  std::shared_ptr<HttpResult> PostDataWithHeaders(const char* target, const Headers& headers,
                                                  const char* data, size_t length,
                                                  const char* contentType) override;
  std::shared_ptr<HttpResult> PostData(const char* target, const char* data, size_t length,
                                       const char* contentType) override;
  std::shared_ptr<HttpResult> Post(const char* target) override;
  void Cancel() override;

  // The port in use: -1 until fixed by a request or at creation.
  int port() const;

 private:
  // The running request's loop objects; lives on the requesting thread's
  // stack and is reachable by Cancel only through running_ under mutex_.
  struct Running {
    event_base* base = nullptr;
    bufferevent* bev = nullptr;
    evhttp_connection* connection = nullptr;
    evhttp_request* request = nullptr;
    event* timer = nullptr;
    event* cancel = nullptr;
    HttpResultImpl* result = nullptr;
    bool done = false;
    // The status line as it arrived: libevent reads its number with atoi,
    // so "0200" or "20x" would pass as statuses.
    bool status_line_checked = false;
    bool status_line_bad = false;
  };

  std::shared_ptr<HttpResult> Request(int method, const char* target, const Headers& headers,
                                      const char* body, size_t bodySize,
                                      const BodyCallback& onBody);
  void Run(Running& run, int method, const char* target, const Headers& headers, const char* body,
           size_t bodySize);
  static Headers WithContentType(const Headers& headers, const char* contentType);
  static void OnRequestDone(evhttp_request* req, void* arg);
  static void OnInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);
  static void OnRequestTimeout(int fd, short what, void* arg);
  static void OnCancel(int fd, short what, void* arg);
  static void Finish(Running& run, int code);

  // One request at a time per client.
  std::mutex request_mutex_;
  // Guards running_ and the settings against Cancel and setters on other threads.
  mutable std::mutex mutex_;
  Running* running_ = nullptr;
  // A request is under way (from its start to its end), and a Cancel came
  // while it was still being set up, before Cancel could reach its loop.
  bool in_request_ = false;
  bool cancel_pending_ = false;
  bool extra_flag_ = true;
  bool keep_alive_ = false;
  const std::string base_url_;
  int port_;
  int64_t connect_timeout_ms_ = 0;
  int64_t request_timeout_ms_ = 60000;
};

}  // namespace qv_transport_sdk
