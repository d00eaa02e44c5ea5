// The exported factories. The deleters are made here so that clients are
// destroyed by this library's code whoever drops the last reference.
#include "net/http/http_client_impl.h"
#include "qv_transport_sdk.h"

namespace qv_transport_sdk {

namespace {
constexpr int kPortFromUrl = -1;
}

std::shared_ptr<HttpClient> CreateHttpClient(const char* /*moduleName*/,
                                             const std::string& baseUrl) {
  return CreateHttpClient(nullptr, baseUrl, kPortFromUrl);
}

std::shared_ptr<HttpClient> CreateHttpClient(const char* /*moduleName*/,
                                             const std::string& baseUrl, int port) {
  return std::shared_ptr<HttpClient>(new HttpClientImpl(baseUrl, port),
                                     [](HttpClient* client) { delete client; });
}

}  // namespace qv_transport_sdk
