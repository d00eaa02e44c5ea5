// The process's one TLS client context, shared by both HTTP clients.
//
// Loading the default trust store is the dear part of a context (Debian's
// bundle holds well over a hundred certificates: tens of milliseconds), so
// the context is built on first use by whichever thread first speaks TLS
// (the engine's loop thread, or the blocking client's requesting thread)
// and then handed out to every later TLS object. It is built anew when the
// default trust store changes: another SSL_CERT_FILE / SSL_CERT_DIR, or a
// different file behind them (device, inode, size or modification time). A
// context already in use by TLS objects stays alive with them.
//
// Thread-safe: callers that meet a missing or stale context wait for the
// one build instead of building their own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv_transport_sdk::tls {

// What identifies the default trust store as OpenSSL would load it now.
struct TrustStoreStamp {
  struct FileState {
    std::string path;
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileState& other) const;
  };
  std::vector<FileState> entries;  // the CA file, then each CA directory

  // Reads the environment and stats the files it names (no file is read).
  static TrustStoreStamp Current();
  bool operator==(const TrustStoreStamp& other) const { return entries == other.entries; }
  bool operator!=(const TrustStoreStamp& other) const { return !(*this == other); }
};

class ClientContextCache {
 public:
  // The process-wide cache (OpenSSL is initialised before it exists, so that
  // the cache is torn down before OpenSSL at exit).
  static ClientContextCache& Instance();

  // The shared context for the current trust store; null when a context
  // cannot be set up (then no TLS request can be made).
  std::shared_ptr<SSL_CTX> Get();

  // How many contexts this cache has built; for tests and benchmarks.
  int Builds() const;

  ClientContextCache(const ClientContextCache&) = delete;
  ClientContextCache& operator=(const ClientContextCache&) = delete;

 private:
  ClientContextCache() = default;

  mutable std::mutex mutex_;  // held across a build: one build per change
  std::shared_ptr<SSL_CTX> context_;
  TrustStoreStamp stamp_;
  int builds_ = 0;
};

// Shorthand: ClientContextCache::Instance().Get().
std::shared_ptr<SSL_CTX> SharedClientContext();

}  // namespace qv_transport_sdk::tls
