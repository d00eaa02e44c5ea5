// Fuzz target: the synchronous HTTP client reading a response made of the
// fuzz bytes, sent by a loopback peer. The request always ends, with either a
// status of 100..599 (and the body) or one of the client's own codes and no
// body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "qv/test_support/raw_http_peer.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace {

qv::test_support::RawHttpPeer& Peer() {
  static qv::test_support::RawHttpPeer* peer = [] {
    auto* p = new qv::test_support::RawHttpPeer();  // lives until the process ends
    if (!p->Start()) std::abort();
    return p;
  }();
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_transport_sdk;
  Peer().SetReply(std::string(reinterpret_cast<const char*>(data), size));
  auto client = CreateHttpClient("fuzz", Peer().BaseUrl());
  client->SetRequestTimeout(2000);
  const auto result = client->Get("/fuzz");
  const int code = result->GetCode();
  const bool status = code >= 100 && code <= 599;
  const bool own = code == HTTP_CLIENT_NO_RESPONSE || code == HTTP_CLIENT_BAD_STATUS ||
                   code == HTTP_CLIENT_TIMED_OUT;
  if (!status && !own) std::abort();
  if (!status && result->GetBodySize() != 0) std::abort();
  if (result->GetBody() == nullptr || result->GetBody()[result->GetBodySize()] != '\0') std::abort();
  return 0;
}
