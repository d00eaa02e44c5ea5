// The library's one TLS client set-up, shared by both HTTP clients: peers are
// verified against the default trust store, the certificate must match the
// URL's host (names and IP literals alike), SNI is sent for names, and
// nothing below TLS 1.2 is spoken. A failed verification fails the handshake.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace qv_transport_sdk::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A new context (loads the default trust store: dear, see
// tls_context_cache.h for the shared one). Null when the context or the
// trust store cannot be set up.
SslCtxPtr CreateClientContext();

// Binds a new TLS object to the host it must authenticate ("[::1]" and "::1"
// both name an IPv6 literal). False when the host cannot be set; the caller
// then must not use the object.
bool PrepareClientSsl(SSL* ssl, const std::string& host);

// "[::1]" -> "::1"; anything else unchanged.
std::string StripBrackets(const std::string& host);
bool IsIpLiteral(const std::string& host);

}  // namespace qv_transport_sdk::tls
