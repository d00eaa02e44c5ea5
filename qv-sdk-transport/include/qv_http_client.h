// Blocking HTTP client of the transport library. Create it with
// qv_transport_sdk::CreateHttpClient (qv_transport_sdk.h); every request runs
// to completion on the calling thread and returns an HttpResult.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qv_transport_sdk {

// HttpResult::GetCode after a request: the HTTP status when a response
// arrived, otherwise one of these (a value not listed is a socket start-up
// error of the platform).
constexpr int HTTP_CLIENT_NO_RESPONSE = 0;      // connection failed or closed before a status line
constexpr int HTTP_CLIENT_BAD_URL = 1;          // base URL unparsable, scheme not http(s), no host
constexpr int HTTP_CLIENT_INVALID_ARGUMENT = 2;  // a header name or value holds CR or LF; nothing sent
constexpr int HTTP_CLIENT_REQUEST_REFUSED = 3;  // libevent refused to make the request
constexpr int HTTP_CLIENT_CANCELLED = 8;        // Cancel() ended the request
constexpr int HTTP_CLIENT_SETUP_FAILED = 10;    // event base, bufferevent, connection or request
constexpr int HTTP_CLIENT_TLS_SETUP_FAILED = 11;  // TLS context or TLS object
constexpr int HTTP_CLIENT_BAD_STATUS = 12;      // the response's status is outside 100..599
constexpr int HTTP_CLIENT_TIMED_OUT = 20;       // the request time-out expired

class HttpResult {
 public:
  virtual ~HttpResult() {}
  virtual int GetCode() = 0;
  virtual const char* ReservedText2() = 0;
  virtual int ReservedNumber3() = 0;
  virtual const char* ReservedText4() = 0;
  virtual int ReservedNumber5() = 0;
  virtual const char* ReservedText6() = 0;
  virtual int GetCodeAlias() = 0;
  virtual const char* ReservedText8() = 0;
  // Always empty: response headers are not kept.
  virtual std::map<std::string, std::string> GetHeaders() = 0;
  // The body followed by a zero byte; valid while the result lives. The body
  // may hold zero bytes itself: GetBodySize gives its length.
  virtual const char* GetBody() = 0;
  virtual size_t GetBodySize() = 0;
  virtual bool ReservedCheck12(const char* name) = 0;
  virtual int ReservedLookup13(const char* name) = 0;
  virtual bool ReservedCheck14(const char* name, const char* value, int from, int to) = 0;
};

class HttpClient {
 public:
  // Receives the response body (data, length) once the request has ended,
  // whatever its outcome; length 0 when there is none.
  using BodyCallback = std::function<void(const char* data, size_t length)>;
  // Accepted for compatibility and never called.
  using ProgressCallback = std::function<void(int64_t done, int64_t total)>;
  using Headers = std::map<std::string, std::string>;

  virtual ~HttpClient() {}
  virtual void SetKeepAlive(bool keepAlive) = 0;
  virtual void SetExtraFlag(bool flag) = 0;
  virtual void SetConnectTimeout(int64_t ms) = 0;
  virtual void SetRequestTimeout(int64_t ms) = 0;
  virtual std::shared_ptr<HttpResult> GetWithHeadersAndCallbacks(const char* target,
                                                                 const Headers& headers,
                                                                 BodyCallback onBody,
                                                                 ProgressCallback unused) = 0;
  virtual std::shared_ptr<HttpResult> GetWithCallbacks(const char* target, BodyCallback onBody,
                                                       ProgressCallback unused) = 0;
  virtual std::shared_ptr<HttpResult> GetWithHeadersAndCallback(const char* target,
                                                                const Headers& headers,
                                                                BodyCallback onBody) = 0;
  virtual std::shared_ptr<HttpResult> GetWithCallback(const char* target, BodyCallback onBody) = 0;
  virtual std::shared_ptr<HttpResult> GetWithHeaders(const char* target,
                                                     const Headers& headers) = 0;
  virtual std::shared_ptr<HttpResult> Get(const char* target) = 0;
  // The last argument is not read; the body is empty.
  virtual std::shared_ptr<HttpResult> PostWithHeaders(const char* target, const Headers& headers,
                                                      void* reserved) = 0;
  virtual std::shared_ptr<HttpResult> PostWithArg(const char* target, void* reserved) = 0;
  // "Content-Type" is added unless the caller's headers already hold one.
  virtual std::shared_ptr<HttpResult> PostStringWithHeaders(const char* target,
                                                            const Headers& headers,
                                                            const std::string& body,
                                                            const char* contentType) = 0;
  virtual std::shared_ptr<HttpResult> PostString(const char* target, const std::string& body,
                                                 const char* contentType) = 0;
  virtual std::shared_ptr<HttpResult> PostDataWithHeaders(const char* target,
                                                          const Headers& headers,
                                                          const char* data, size_t length,
                                                          const char* contentType) = 0;
  virtual std::shared_ptr<HttpResult> PostData(const char* target, const char* data,
                                               size_t length, const char* contentType) = 0;
  virtual std::shared_ptr<HttpResult> Post(const char* target) = 0;
  // Ends the running request (from another thread) with HTTP_CLIENT_CANCELLED;
  // does nothing while no request runs.
  virtual void Cancel() = 0;
};

}  // namespace qv_transport_sdk
