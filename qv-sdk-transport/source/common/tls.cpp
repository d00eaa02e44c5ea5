/*
 * Prepares OpenSSL for client connections: one function builds a context that requires a verified
 * peer, the other ties a single TLS object to the host it is to reach. Both must have succeeded
 * before a handshake starts, because the context alone does not check the certificate's name.
 */
#include "common/tls.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

namespace qv_transport_sdk::tls {

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsIpLiteral(const std::string& host) {
  std::string bare = StripBrackets(host);
  // Sized for IPv6, so it also holds the 4 bytes of an IPv4 address.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

SslCtxPtr CreateClientContext() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) return nullptr;
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

bool PrepareClientSsl(SSL* ssl, const std::string& host) {
  if (ssl == nullptr || host.empty()) return false;
  std::string bare = StripBrackets(host);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (IsIpLiteral(bare)) {
    // No SNI for addresses; the certificate must carry the address itself.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) == 1;
  }
  // Refuses certificates whose wildcard covers only part of a label, such as w*.example.com;
  // *.example.com can still match.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, bare.c_str()) == 1 && SSL_set1_host(ssl, bare.c_str()) == 1;
}

}  // namespace qv_transport_sdk::tls
