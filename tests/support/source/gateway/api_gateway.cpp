/*
 * Runs an HTTP or HTTPS server on a libevent thread of its own, playing the discovery and upload
 * operations for tests and recording what clients send. A test sets replies and data through
 * ApiGateway, whose setters write the shared State under its mutex. For each request OnRequest
 * copies what arrived, takes the next scripted Reply, computes the normal answer in Serve, records
 * the request and wakes waiting tests. The reply is then sent, or the request is parked in `held`
 * until its timer fires or its connection closes. Start must open the sockets before the thread
 * exists, and Stop must join the thread before anything is freed.
 */
#include "qv/test_support/api_gateway.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qv::test_support {
namespace {

// 1 MiB, 1048576 bytes. Libevent turns a larger body away itself, so such a request does not reach
// OnRequest and is not recorded.
constexpr size_t kMaxRequestBody = 1 << 20;
constexpr int kBindAttempts = 20;
// Non-blocking loop passes after a stop: enough for a connection the client
// has just closed to be read, failed and freed.
constexpr int kStopPasses = 4;
// This and kStatusBadRecord go into the JSON field statusCode; the HTTP status beside them stays
// 200.
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusBadRecord = 400;

// Must run before event_base_new: a base made earlier has no locks, and Stop could not wake its
// loop from another thread.
void InitLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

const char* MethodName(evhttp_cmd_type cmd) {
  switch (cmd) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
  }
  return "?";
}

// The empty indentation puts the whole document on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Gives 0 when there is no socket or its address cannot be read, so 0 in a record means unknown.
int LocalFamily(evutil_socket_t fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family;
}

// Splits "path?query" and pulls "sig" out of the query, as sent and
// percent-decoded.
struct Target {
  std::string path;
  std::string sig;
  std::string sig_decoded;
};
// "/a?x=1&sig=a%2Bb" gives path "/a", sig "a%2Bb" and sig_decoded "a+b". Without a "sig" both
// strings stay empty; when it is repeated the last one wins.
Target SplitTarget(const std::string& target) {
  Target out;
  size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q == std::string::npos) return out;
  std::string query = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind("sig=", 0) == 0) {
      out.sig = part.substr(4);
      // As a real gateway reads a query value ('+' kept).
      size_t size = 0;
      // The decoded text is allocated by libevent and must be freed here. It is assigned with its
      // size because %00 may put a zero byte inside it.
      if (char* decoded = evhttp_uridecode(out.sig.c_str(), 0, &size)) {
        out.sig_decoded.assign(decoded, size);
        free(decoded);
      } else {
        out.sig_decoded = out.sig;
      }
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The strict ">" demands at least one character between prefix and suffix and keeps the two from
// overlapping. With "/a/" and "/b", "/a/x/b" matches, while "/a//b" is exactly 3 + 2 characters
// long and does not.
bool MatchOperation(const std::string& path, const char* prefix, const char* suffix) {
  std::string p(prefix), s(suffix);
  return path.size() > p.size() + s.size() && path.compare(0, p.size(), p) == 0 &&
         path.compare(path.size() - s.size(), s.size(), s) == 0;
}

}  // namespace

// Names compare without regard to case. Of repeated headers the first received is returned;
// HeaderCount tells whether there were more.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  }));
}

// Everything the loop thread and the test thread share. Libevent objects are
// touched only on the loop thread once it runs; the rest is under `mu`.
struct ApiGateway::State {
  // Set before the loop thread starts and only read after that, which is why the loop thread reads
  // it without `mu`.
  GatewayOptions options;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Reply default_reply;
  // Used up front to back, one per request, before default_reply applies again.
  std::deque<Reply> one_shot;
  std::vector<Connector> connectors;
  std::string srcip = "127.0.0.1";
  int discovery_status = 200;
  std::string discovery_msg = "success";
  // While empty, every signature and authorization is accepted.
  std::optional<std::pair<std::string, std::string>> credentials;
  std::vector<RecordedRequest> requests;
  // Bodies of accepted, readable uploads only. upload_records also keeps the refused and
  // unreadable ones, so it can be longer.
  std::vector<std::string> uploads;
  std::vector<UploadRecord> upload_records;
  // When empty, the upload answer carries no statusCode at all; 0 is sent as a value.
  std::optional<int> upload_status = 0;
  size_t connections = 0;
  // The port really bound, which differs from options.port when that is 0.
  uint16_t port = 0;

  event_base* base = nullptr;
  evhttp* http = nullptr;
  SSL_CTX* ssl_ctx = nullptr;
  event* stop_event = nullptr;
  std::thread thread;

  // Requests held back (delayed, never answered, closed): loop thread only.
  struct Held {
    evhttp_request* req;
    evhttp_connection* conn;
    event* timer;
    Reply reply;
    std::string body;
    State* state;
  };
  // Keyed by request so that the timer can drop its own entry, while the close callback searches
  // by connection.
  std::map<evhttp_request*, std::unique_ptr<Held>> held;

  ~State() { Teardown(); }

  // Must not run while the loop thread does. The order matters: freeing the HTTP server runs
  // OnConnectionClosed, which still needs `held`, and the timers and stop event must go before
  // their base. Each pointer is cleared, so a repeated call, or one after a half-finished Open,
  // frees nothing twice.
  void Teardown() {
    if (http) evhttp_free(http);  // closes connections; close callbacks run here
    http = nullptr;
    for (auto& [req, h] : held) {
      if (h->timer) event_free(h->timer);
    }
    held.clear();
    if (stop_event) event_free(stop_event);
    stop_event = nullptr;
    if (base) event_base_free(base);
    base = nullptr;
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
  }

  // On failure ssl_ctx may stay set; Teardown releases it.
  bool MakeSslContext() {
    const CertAndKey& pem = TestCertificates::Instance().Server(options.cert);
    ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!ssl_ctx) return false;
    if (options.tls11_only) {
      // An outdated server: TLS 1.1 and nothing newer, at the security level
      // that still permits it here.
      SSL_CTX_set_security_level(ssl_ctx, 0);
      SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(ssl_ctx, "DEFAULT:@SECLEVEL=0");
    } else {
      SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
    }
    // A memory BIO reads the caller's bytes in place without copying, so `pem` has to outlive both
    // reads.
    BIO* cbio = BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size()));
    BIO* kbio = BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size()));
    X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(ssl_ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ssl_ctx, key) == 1;
    // The context holds its own references to certificate and key, so the local ones are released
    // on success and failure alike. These free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cbio);
    BIO_free(kbio);
    return ok;
  }

  // Libevent calls this for each accepted connection and attaches the socket afterwards, hence the
  // -1. The connection is counted before any TLS handshake, so a client that rejects the
  // certificate still shows in ConnectionCount.
  static bufferevent* MakeBufferevent(event_base* base, void* arg) {
    auto* self = static_cast<State*>(arg);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      ++self->connections;
    }
    if (!self->options.tls) return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    SSL* ssl = SSL_new(self->ssl_ctx);
    if (!ssl) return nullptr;
    // With BEV_OPT_CLOSE_ON_FREE the bufferevent owns the SSL and the socket and releases both
    // when it is freed.
    return bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                          BEV_OPT_CLOSE_ON_FREE);
  }

  // A reply goes out in several writes (several TLS records over TLS): with
  // Nagle's algorithm the later ones would wait for the client's delayed
  // acknowledgement, some 40 ms, on every kept-alive exchange.
  static void SendWithoutDelay(evhttp_request* req) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    bufferevent* bev = conn ? evhttp_connection_get_bufferevent(conn) : nullptr;
    const evutil_socket_t fd = bev ? bufferevent_getfd(bev) : -1;
    if (fd >= 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
  }

  // Called under `mu`. Any request uses up a one-shot reply, even one for an unknown path.
  Reply NextReply() {
    if (!one_shot.empty()) {
      Reply r = one_shot.front();
      one_shot.pop_front();
      return r;
    }
    return default_reply;
  }

  // The signature is compared after percent-decoding, the authorization as the whole header value.
  // A missing Authorization header fails once credentials are set.
  bool CredentialsOk(const Target& t, const RecordedRequest& rec) const {
    if (!credentials) return true;
    auto auth = rec.Header("Authorization");
    return t.sig_decoded == credentials->first && auth && *auth == credentials->second;
  }

  // Answer of the operations; called under `mu`.
  std::pair<int, std::string> Serve(const RecordedRequest& rec) {
    // The pair returned is the HTTP status and the JSON body. Only an unknown path or a wrong
    // method changes the HTTP status; later refusals answer 200 and put their code in statusCode.
    // This runs even when a scripted reply will replace the answer, so uploads are recorded either
    // way.
    Target t = SplitTarget(rec.target);
    Json::Value out(Json::objectValue);
    bool discovery = MatchOperation(t.path, kDiscoveryPrefix, kDiscoverySuffix);
    bool upload = MatchOperation(t.path, kUploadPrefix, kUploadSuffix);
    if (!discovery && !upload) {
      out["statusCode"] = 404;
      out["statusMsg"] = "no such operation";
      return {404, Compact(out)};
    }
    if (rec.method != "POST") {
      out["statusCode"] = 405;
      out["statusMsg"] = "POST only";
      return {405, Compact(out)};
    }
    if (upload) {
      // Recorded before the credentials check so that tests can also see refused uploads.
      UploadRecord u;
      u.target = rec.target;
      const std::string prefix(kUploadPrefix), suffix(kUploadSuffix);
      // The id is what lies between prefix and suffix. With "/p/" and "/s", "/p/42/s" gives 7 - 3
      // - 2 = 2 characters from offset 3: "42". MatchOperation has already ensured that this
      // length is at least 1.
      u.app_id = t.path.substr(prefix.size(), t.path.size() - prefix.size() - suffix.size());
      u.sig = t.sig;
      u.authorization = rec.Header("Authorization");
      u.trace_id = rec.Header("X-TraceId");
      u.body = rec.body;
      upload_records.push_back(std::move(u));
    }
    if (!CredentialsOk(t, rec)) {
      out["statusCode"] = kStatusUnauthorized;
      out["statusMsg"] = "signature or authorization refused";
      return {200, Compact(out)};
    }
    if (discovery) {
      out["statusCode"] = discovery_status;
      out["statusMsg"] = discovery_msg;
      // The data is sent whatever discovery_status says, so a failing status still arrives with a
      // connector list.
      Json::Value data(Json::objectValue);
      data["srcip"] = srcip;
      Json::Value list(Json::arrayValue);
      for (const auto& c : connectors) {
        Json::Value item(Json::objectValue);
        item["tcpIp"] = c.ip;
        item["tcpPort"] = c.port;
        list.append(item);
      }
      data["connectors"] = list;
      out["data"] = data;
      return {200, Compact(out)};
    }
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = reader->parse(rec.body.data(), rec.body.data() + rec.body.size(), &doc, &errors);
    // isObject must come before the lookups, because jsoncpp does not allow a member lookup by
    // name on an array or a number. A missing member reads as null and fails its type check.
    bool ok = parsed && doc.isObject() && doc["index"].isInt() && doc["mainType"].isInt() &&
              doc["subType"].isInt() && doc["data"].isObject();
    if (!ok) {
      out["statusCode"] = kStatusBadRecord;
      out["statusMsg"] = "record not readable";
      return {200, Compact(out)};
    }
    uploads.push_back(rec.body);
    // The last record is the one pushed above for this same request, since `mu` is held
    // throughout.
    upload_records.back().readable = true;
    if (upload_status) out["statusCode"] = *upload_status;
    out["statusMsg"] = "success";
    return {200, Compact(out)};
  }

  // evhttp_send_reply moves the bytes out of `buf`, which stays ours to free. From then on
  // libevent owns the request and may free it, so callers must not touch `req` afterwards.
  static void SendReply(evhttp_request* req, const Reply& reply, const std::string& body) {
    const int status = reply.status;
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    evhttp_add_header(out, "Content-Type", "application/json;charset=utf-8");
    // evhttp_add_header appends and does not replace, so a scripted Content-Type goes out as a
    // second one.
    for (const auto& [name, value] : reply.headers) evhttp_add_header(out, name.c_str(), value.c_str());
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, body.data(), body.size());
    evhttp_send_reply(req, status, Reason(status), buf);
    evbuffer_free(buf);
  }

  // Only shuts the socket down. Libevent then notices the end of the connection and cleans up
  // along its usual path, which runs OnConnectionClosed; freeing the connection here would pull it
  // from under the running callback.
  static void CloseNow(evhttp_connection* conn) {
    bufferevent* bev = evhttp_connection_get_bufferevent(conn);
    evutil_socket_t fd = bev ? bufferevent_getfd(bev) : -1;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }

  static void OnHeldTimer(evutil_socket_t, short, void* arg) {
    auto* h = static_cast<Held*>(arg);
    State* self = h->state;
    evhttp_request* req = h->req;
    if (h->reply.mode == Reply::Mode::kClose) {
      CloseNow(h->conn);
      event_free(h->timer);
      // Cleared so that neither OnConnectionClosed nor Teardown frees the timer again.
      h->timer = nullptr;
      return;  // stays held until the connection goes away
    }
    // Copied because erasing the entry destroys `h`. The entry goes before the reply is sent: once
    // libevent owns the request, a later close must not find it in `held`.
    const Reply reply = h->reply;
    std::string body = h->body;
    event_free(h->timer);
    self->held.erase(req);
    SendReply(req, reply, body);
  }

  static void OnConnectionClosed(evhttp_connection* conn, void* arg) {
    auto* self = static_cast<State*>(arg);
    // One connection may own several entries, so the walk covers the whole map. After a delayed
    // reply has been sent its entry is gone, and the callback finds nothing to do for it.
    for (auto it = self->held.begin(); it != self->held.end();) {
      Held* h = it->second.get();
      if (h->conn != conn) {
        ++it;
        continue;
      }
      if (h->timer) event_free(h->timer);
      // A request libevent already detached from its connection is ours to free.
      if (h->req->evcon == nullptr) evhttp_request_free(h->req);
      it = self->held.erase(it);
    }
  }

  // Parks a request in one of three ways: kServe gets a timer that sends the reply, kClose with a
  // delay gets one that shuts the connection, and kNever gets none and waits for the client to
  // leave. kClose without a delay also gets no timer, since OnRequest shuts the socket itself.
  void Hold(evhttp_request* req, const Reply& reply, std::string body) {
    auto h = std::make_unique<Held>();
    h->req = req;
    h->conn = evhttp_request_get_connection(req);
    h->timer = nullptr;
    h->reply = reply;
    h->body = std::move(body);
    h->state = this;
    evhttp_connection_set_closecb(h->conn, &State::OnConnectionClosed, this);
    bool timed = reply.mode != Reply::Mode::kNever &&
                 (reply.delay.count() > 0 || reply.mode == Reply::Mode::kServe);
    if (timed) {
      // The raw pointer stays good after the move into the map below, because only ownership moves
      // and not the object.
      h->timer = evtimer_new(base, &State::OnHeldTimer, h.get());
      // Milliseconds split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
      timeval tv{static_cast<time_t>(reply.delay.count() / 1000),
                 static_cast<suseconds_t>((reply.delay.count() % 1000) * 1000)};
      evtimer_add(h->timer, &tv);
    }
    held[req] = std::move(h);
  }

  static void OnRequest(evhttp_request* req, void* arg) {
    auto* self = static_cast<State*>(arg);
    SendWithoutDelay(req);
    // Everything is copied out of the request now, since it may be freed as soon as a reply is
    // sent.
    RecordedRequest rec;
    rec.method = MethodName(evhttp_request_get_command(req));
    rec.target = evhttp_request_get_uri(req);
    rec.line = rec.method + " " + rec.target + " HTTP/" + std::to_string(req->major) + "." +
               std::to_string(req->minor);
    evkeyvalq* in = evhttp_request_get_input_headers(req);
    for (evkeyval* kv = in->tqh_first; kv; kv = kv->next.tqe_next) {
      rec.headers.emplace_back(kv->key, kv->value);
    }
    evbuffer* body = evhttp_request_get_input_buffer(req);
    size_t len = evbuffer_get_length(body);
    rec.body.resize(len);
    // Copying leaves the input buffer as it was; nothing is drained.
    if (len) evbuffer_copyout(body, rec.body.data(), len);
    evhttp_connection* conn = evhttp_request_get_connection(req);
    bufferevent* bev = evhttp_connection_get_bufferevent(conn);
    // The lookup gives null on a plain connection. Over TLS, `sni` stays empty when the client
    // named no host.
    if (SSL* ssl = bev ? bufferevent_openssl_get_ssl(bev) : nullptr) {
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) rec.sni = name;
    }
    rec.local_family = LocalFamily(bev ? bufferevent_getfd(bev) : -1);
    rec.arrived = std::chrono::steady_clock::now();

    Reply reply;
    std::pair<int, std::string> answer;
    {
      // Reply choice, answer and record form one step under the lock, so a test never sees an
      // upload recorded without its request. Serve must come before the push, which moves `rec`
      // away.
      std::lock_guard<std::mutex> lock(self->mu);
      reply = self->NextReply();
      answer = self->Serve(rec);
      self->requests.push_back(std::move(rec));
    }
    // The record is in place before the reply goes out, so a client that has its answer can count
    // on finding the request in Requests().
    self->cv.notify_all();
    int status = answer.first;
    // A scripted body or a status other than 200 overrides the computed status. For an unknown
    // path, a plain reply leaves 404 standing, a reply with a body and status 200 sends 200, and a
    // 503 without a body sends 503 with the computed text.
    if (reply.body || reply.status != 200) status = reply.status;
    std::string text = reply.body ? *reply.body : answer.second;
    // Stored back so that a delayed reply sends the same status as an immediate one.
    reply.status = status;

    switch (reply.mode) {
      case Reply::Mode::kNever:
        self->Hold(req, reply, std::move(text));
        return;
      case Reply::Mode::kClose:
        if (reply.delay.count() > 0) {
          self->Hold(req, reply, std::move(text));
        } else {
          // Held first, so that the close callback and the entry exist before the connection
          // starts to end.
          self->Hold(req, reply, std::move(text));
          CloseNow(conn);
        }
        return;
      case Reply::Mode::kServe:
        if (reply.delay.count() > 0) {
          self->Hold(req, reply, std::move(text));
          return;
        }
        SendReply(req, reply, text);
        return;
    }
  }

  // Runs on the loop thread after Stop activates the event; the loop ends once the current
  // callback returns.
  static void OnStop(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<event_base*>(arg));
  }

  bool Bind(const char* address, uint16_t port) {
    evhttp_bound_socket* handle = evhttp_bind_socket_with_handle(http, address, port);
    if (!handle) return false;
    // Only the first bind of an Open fills in the port. Asking the socket is needed because a
    // requested port of 0 lets the system choose one.
    if (this->port == 0) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      getsockname(evhttp_bound_socket_get_fd(handle), reinterpret_cast<sockaddr*>(&addr), &len);
      this->port = ntohs(addr.ss_family == AF_INET6
                             ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    return true;
  }

  // Stops at the first failure and leaves what it has made for Teardown, which Start calls next.
  bool Open() {
    base = event_base_new();
    if (!base) return false;
    http = evhttp_new(base);
    if (!http) return false;
    if (options.tls && !MakeSslContext()) return false;
    evhttp_set_bevcb(http, &State::MakeBufferevent, this);
    evhttp_set_gencb(http, &State::OnRequest, this);
    evhttp_set_max_body_size(http, kMaxRequestBody);
    // Libevent answers other methods itself, so they are not recorded either.
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                         EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE);
    // Reset for each attempt, or Bind would keep the port of an earlier one.
    port = 0;
    if (options.ipv4 && !Bind("127.0.0.1", options.port)) return false;
    if (options.ipv6 && !Bind("::1", options.ipv4 ? port : options.port)) return false;
    // With no socket and no timeout this event does not fire by itself, only through event_active
    // in Stop.
    stop_event = event_new(base, -1, 0, &State::OnStop, base);
    return stop_event != nullptr;
  }
};

ApiGateway::ApiGateway(GatewayOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
}

// The loop thread uses a raw pointer to the State, so it must be joined before state_ is released.
ApiGateway::~ApiGateway() { Stop(); }

bool ApiGateway::Start() {
  InitLibeventThreads();
  // A second call while running changes nothing and keeps the port.
  if (state_->thread.joinable()) return true;
  if (state_->options.tls) (void)TestCertificates::Instance();
  bool opened = false;
  // A free IPv4 port may be taken on ::1; try a few ports.
  for (int i = 0; i < kBindAttempts && !opened; ++i) {
    // Clears what a failed attempt left behind, including a first socket that did bind.
    state_->Teardown();
    opened = state_->Open();
    // A fixed port gets a single attempt, as trying again would ask for the same one.
    if (state_->options.port != 0) break;
  }
  if (!opened) {
    state_->Teardown();
    return false;
  }
  State* st = state_.get();
  // Started last: creating the thread makes all that Open wrote visible to it without a lock.
  st->thread = std::thread([st] {
    // Clients hang up on purpose in tests; a write to them must not end the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    event_base_loop(st->base, EVLOOP_NO_EXIT_ON_EMPTY);
    // The stop breaks the loop wherever it is: work it already had (a
    // connection the client has just closed, say) is still waiting. Left
    // undone, evhttp_free does not release that connection's bufferevent
    // and SSL, and event_base_free drops its events without running them.
    // Finished here, on this thread, where SIGPIPE is blocked.
    for (int pass = 0; pass < kStopPasses; ++pass) event_base_loop(st->base, EVLOOP_NONBLOCK);
  });
  return true;
}

// Wake, join, then free: the loop must have ended before its objects go. Without a running thread
// this returns at once, so it may be called twice. Recorded requests and the port number survive,
// and Start may follow, possibly with a different port when options.port is 0.
void ApiGateway::Stop() {
  if (!state_->thread.joinable()) return;
  event_active(state_->stop_event, EV_TIMEOUT, 0);
  state_->thread.join();
  state_->Teardown();
}

// Read without the lock because only Open writes it, before the loop thread exists. It is 0 until
// a socket has been bound.
uint16_t ApiGateway::port() const { return state_->port; }

std::string ApiGateway::BaseUrl(const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(state_->options.tls ? "https://" : "http://") + h + ":" +
         std::to_string(state_->port);
}

// Affects requests handled from now on; a held request keeps the copy it was given.
void ApiGateway::SetReply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->default_reply = reply;
}

void ApiGateway::PushReply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->one_shot.push_back(reply);
}

void ApiGateway::SetConnectors(std::vector<Connector> connectors) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->connectors = std::move(connectors);
}

void ApiGateway::SetSourceIp(std::string srcip) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->srcip = std::move(srcip);
}

// Changes the JSON statusCode and statusMsg of discovery answers, not the HTTP status.
void ApiGateway::SetDiscoveryStatus(int status_code, std::string status_msg) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->discovery_status = status_code;
  state_->discovery_msg = std::move(status_msg);
}

void ApiGateway::SetUploadStatus(std::optional<int> status_code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->upload_status = status_code;
}

std::vector<UploadRecord> ApiGateway::UploadRecords() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->upload_records;
}

// Counts refused and unreadable uploads too, so Uploads() may hold fewer than `count` afterwards.
// The total runs from the last ClearRequests, not from this call. False means the timeout passed
// first.
bool ApiGateway::WaitForUploads(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->upload_records.size() >= count; });
}

// Pass the signature in plain form, not percent-encoded, since it is compared with the decoded
// query value.
void ApiGateway::ExpectCredentials(std::string sig, std::string authorization) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->credentials = std::make_pair(std::move(sig), std::move(authorization));
}

std::vector<RecordedRequest> ApiGateway::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

size_t ApiGateway::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests.size();
}

std::vector<std::string> ApiGateway::Uploads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->uploads;
}

// May return before the client has its answer, as requests are recorded ahead of the reply; one
// that is held counts as well.
bool ApiGateway::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// A kept-alive connection counts once however many requests it carries, and ClearRequests does not
// reset the number.
size_t ApiGateway::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

// Clears only what was recorded. Queued replies, connectors, credentials and held requests stay as
// they are.
void ApiGateway::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
  state_->uploads.clear();
  state_->upload_records.clear();
}

}  // namespace qv::test_support
