// The process's shared TLS client context: made only for HTTPS, once for
// both HTTP clients, and anew when the default trust store changes, with
// certificates verified against whatever store is current.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/tls_context_cache.h"
#include "http_engine_support.h"
#include "net/http/http_codes.h"
#include "net/http/libevent/dns_cache.h"
#include "net/http/libevent/http_client_manager.h"
#include "qv/test_support/api_gateway.h"
#include "qv/test_support/test_certs.h"
#include "qv_http_client.h"
#include "qv_transport_sdk.h"

namespace qv_transport_sdk {
namespace {

using namespace std::chrono_literals;
using libevent_http::HttpClientManager;
using libevent_http::testing::Completions;
using qv::test_support::ApiGateway;
using qv::test_support::GatewayOptions;
using qv::test_support::TestCertificates;
using tls::ClientContextCache;

constexpr const char* kTarget = "/v2/lumora/appid/app1/ap/access/get?sig=S1";
constexpr auto kWait = 20s;

// One request through each client; true for each that got a 200.
struct Outcomes {
  bool blocking = false;
  bool engine = false;
};

// Sends the same request through the blocking client and then the engine, one after the other, so
// a context made for the first is there for the second to share. The localhost name in the URL is
// what the server certificate has to match.
Outcomes RequestThroughBoth(const ApiGateway& gateway, HttpClientManager& engine) {
  Outcomes outcomes;
  auto client = CreateHttpClient("test", gateway.BaseUrl("localhost"));
  client->SetRequestTimeout(10000);
  outcomes.blocking = client->PostString(kTarget, "{}", "application/json")->GetCode() == 200;
  Completions done;
  // A refused handshake is retried until the overall time-out.
  engine.AddRequest("T", gateway.BaseUrl("localhost") + kTarget, {}, "{}", done.Callback(), 0,
                    300, 900);
  EXPECT_TRUE(done.WaitFor(1, kWait));
  // Requires exactly one completion as well as the success code, so a callback that ran twice
  // would count as a failure.
  outcomes.engine = done.Count() == 1 && done.Get()[0].code == libevent_http::kHttpOk;
  return outcomes;
}

class SharedTlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test_support::TrustTestCa();
    libevent_http::DnsCache::Instance()->Clear();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-trust-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the path is built in a writable
    // string and kept only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error code reports trouble through it instead of throwing out of
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Truncates and rewrites the file under the same path. The stream closes on return, so the whole
  // text is in the file before a request can look at it.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string dir_;
};

// The build counts are compared with 0 and 1 outright, not with a value read at the start. This
// needs a process in which no earlier test has already caused a context to be made.
TEST_F(SharedTlsContextTest, MadeOnlyForHttpsAndOnceForBothClients) {
  ApiGateway http;
  GatewayOptions tls_options;
  tls_options.tls = true;
  ApiGateway https(tls_options);
  ASSERT_TRUE(http.Start());
  ASSERT_TRUE(https.Start());
  HttpClientManager engine("tls-cache-test", "test");
  engine.SetAddressFamily(AF_INET);

  // Several rounds, because a context made by mistake on a later request would be missed by a
  // single one. Both clients take part, each against the plain server.
  for (int i = 0; i < 3; ++i) {
    auto client = CreateHttpClient("test", http.BaseUrl());
    EXPECT_EQ(client->PostString(kTarget, "{}", "application/json")->GetCode(), 200);
    Completions done;
    engine.AddRequest("T", http.BaseUrl() + kTarget, {}, "{}", done.Callback(), 0, 3000, 10000);
    ASSERT_TRUE(done.WaitFor(1, kWait));
    EXPECT_EQ(done.Get()[0].code, libevent_http::kHttpOk);
  }
  EXPECT_EQ(ClientContextCache::Instance().Builds(), 0) << "plain HTTP needs no TLS context";

  for (int i = 0; i < 3; ++i) {
    const Outcomes outcomes = RequestThroughBoth(https, engine);
    EXPECT_TRUE(outcomes.blocking);
    EXPECT_TRUE(outcomes.engine);
  }
  EXPECT_EQ(ClientContextCache::Instance().Builds(), 1);
  // Two calls must hand out the same object, which the build count alone does not show.
  EXPECT_EQ(tls::SharedClientContext().get(), tls::SharedClientContext().get());
  // Three rounds with two clients each make 6 requests, so none was repeated or lost on the way.
  EXPECT_EQ(https.RequestCount(), 6u);
}

TEST_F(SharedTlsContextTest, FollowsTrustStoreChanges) {
  GatewayOptions tls_options;
  tls_options.tls = true;
  ApiGateway https(tls_options);
  ASSERT_TRUE(https.Start());
  HttpClientManager engine("tls-cache-test", "test");
  engine.SetAddressFamily(AF_INET);
  // Must outlive the steps below, which keep plain pointers into its text.
  const std::string ca_pem = TestCertificates::Instance().CaPem();
  const std::string own_file = dir_ + "/bundle.pem";
  const std::string empty_file = dir_ + "/empty.pem";
  Write(empty_file, "");

  // Each step changes the store while no request runs, then asks both
  // clients; every change costs exactly one new context.
  struct Step {
    const char* what;
    std::string cert_file;     // SSL_CERT_FILE
    const char* rewrite;       // new content of cert_file, or null to keep it
    bool trusted;
  } steps[] = {
      {"the test CA", TestCertificates::Instance().CaFile(), nullptr, true},
      {"a store without it", empty_file, nullptr, false},
      {"the test CA again", TestCertificates::Instance().CaFile(), nullptr, true},
      {"a copy of the CA", own_file, ca_pem.c_str(), true},
      {"that file emptied in place", own_file, "", false},
      {"that file refilled in place", own_file, ca_pem.c_str(), true},
  };
  // Later counts are compared with this value, as contexts may already have been made in this
  // process.
  int builds = ClientContextCache::Instance().Builds();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.rewrite != nullptr) {
      // Each rewrite changes the file's size, which marks the change
      // whatever the file system's time-stamp granularity.
      Write(step.cert_file, step.rewrite);
    }
    // OpenSSL supplies the variable's name, and the 1 lets the call replace a value that is
    // already set. In the last two steps the value stays the same.
    setenv(X509_get_default_cert_file_env(), step.cert_file.c_str(), 1);
    const Outcomes outcomes = RequestThroughBoth(https, engine);
    EXPECT_EQ(outcomes.blocking, step.trusted);
    EXPECT_EQ(outcomes.engine, step.trusted);
    // No new build would mean the old store is still in use, and two would mean that each client
    // had made its own.
    EXPECT_EQ(ClientContextCache::Instance().Builds(), builds + 1);
    builds = ClientContextCache::Instance().Builds();
  }
}

}  // namespace
}  // namespace qv_transport_sdk
