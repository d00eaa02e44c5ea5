// Loopback API gateway for tests: libevent's HTTP server over HTTP or HTTPS,
// serving server-node discovery and statistics upload, recording every
// request and answering with scripted faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/test_support/test_certs.h"

namespace qv::test_support {

// Paths of the two operations (the application id sits between prefix and
// suffix; the signature follows "?sig=").
inline constexpr const char* kDiscoveryPrefix = "/v2/lumora/appid/";
inline constexpr const char* kDiscoverySuffix = "/ap/access/get";
inline constexpr const char* kUploadPrefix = "/v1/lumora/appkey/";
inline constexpr const char* kUploadSuffix = "/skywatch/data/input";

struct RecordedRequest {
  std::string method;       // "GET", "POST", ...
  std::string target;       // path and query as sent
  std::string line;         // method, target and version: "POST /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string sni;          // server name the client sent; empty without TLS or SNI
  int local_family = 0;     // AF_INET or AF_INET6 of the listener that took it
  std::chrono::steady_clock::time_point arrived;

  // Value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

// How the gateway answers one request.
struct Reply {
  enum class Mode {
    kServe,       // answer the operation (or `body` when set) with `status`
    kNever,       // read the request and never answer
    kClose,       // close the connection without a status line
  };
  Mode mode = Mode::kServe;
  int status = 200;
  std::optional<std::string> body;   // replaces the operation's own answer
  std::chrono::milliseconds delay{0};  // wait before answering
  // Sent after the gateway's own headers, e.g. an oversized one.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request that reached the upload operation, readable or not.
struct UploadRecord {
  std::string target;         // as sent, query included
  std::string app_id;         // the path segment between prefix and suffix, as sent
  std::string sig;            // the "sig" query value, as sent
  std::optional<std::string> authorization;
  std::optional<std::string> trace_id;  // X-TraceId
  std::string body;
  bool readable = false;      // a statistics document (object with index, mainType, subType, data)
};

struct Connector {
  std::string ip;
  int port = 0;
};

struct GatewayOptions {
  bool tls = false;
  CertKind cert = CertKind::kValid;
  // Hostile: speak TLS 1.1 only (clients must refuse anything below 1.2).
  bool tls11_only = false;
  // Listen on 127.0.0.1 and, with the same port, on ::1 as well.
  bool ipv4 = true;
  bool ipv6 = false;
  uint16_t port = 0;  // 0: any free port
};

class ApiGateway {
 public:
  explicit ApiGateway(GatewayOptions options = {});
  ~ApiGateway();
  ApiGateway(const ApiGateway&) = delete;
  ApiGateway& operator=(const ApiGateway&) = delete;

  // Binds and starts the loop thread; false when a listener cannot be bound.
  bool Start();
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." ; host may be replaced.
  std::string BaseUrl(const std::string& host = "127.0.0.1") const;

  // Default reply for every request, and one-shot replies used first, in order.
  void SetReply(const Reply& reply);
  void PushReply(const Reply& reply);

  // What the discovery operation answers with.
  void SetConnectors(std::vector<Connector> connectors);
  void SetSourceIp(std::string srcip);
  // Discovery "statusCode" / "statusMsg" (200/"success" by default).
  void SetDiscoveryStatus(int status_code, std::string status_msg);
  // "statusCode" the upload operation answers a readable record with (0 by
  // default); std::nullopt leaves the key out of the answer.
  void SetUploadStatus(std::optional<int> status_code);
  // When set, a request whose Authorization or (percent-decoded) sig differs
  // gets statusCode 401.
  void ExpectCredentials(std::string sig, std::string authorization);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Statistics documents accepted by the upload operation, as received.
  std::vector<std::string> Uploads() const;
  // Every request of the upload operation, in arrival order.
  std::vector<UploadRecord> UploadRecords() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForUploads(size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (plain TCP accepts).
  size_t ConnectionCount() const;
  void ClearRequests();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::test_support
