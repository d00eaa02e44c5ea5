/*
 * Keeps one TLS client context for the process and reuses it while the trust store looks
 * unchanged. Each Get stats the default certificate file and directories and compares the result
 * with the stamp saved at the last successful build; a difference, or having no context, leads to
 * a new build. The mutex is held during a build, so threads arriving together wait for its result
 * instead of building side by side.
 */
#include "common/tls_context_cache.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/tls.h"

namespace qv_transport_sdk::tls {
namespace {

constexpr char kDirListSeparator = ':';
constexpr long long kNsPerSecond = 1000000000LL;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : (fallback != nullptr ? fallback : "");
}

TrustStoreStamp::FileState StatPath(const std::string& path) {
  TrustStoreStamp::FileState state;
  state.path = path;
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    state.exists = true;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = st.st_size;
    state.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
  }
  return state;
}

}  // namespace

bool TrustStoreStamp::FileState::operator==(const FileState& other) const {
  return path == other.path && exists == other.exists && device == other.device &&
         inode == other.inode && size == other.size && mtime_ns == other.mtime_ns;
}

TrustStoreStamp TrustStoreStamp::Current() {
  TrustStoreStamp stamp;
  stamp.entries.push_back(
      StatPath(EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file())));
  const std::string dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  size_t begin = 0;
  // The directory setting may name several paths: "/a:/b" adds two entries. The <= makes an empty
  // setting add one entry with an empty path, which StatPath does not stat.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(kDirListSeparator, begin);
    if (end == std::string::npos) end = dirs.size();
    stamp.entries.push_back(StatPath(dirs.substr(begin, end - begin)));
    begin = end + 1;
  }
  return stamp;
}

ClientContextCache& ClientContextCache::Instance() {
  // Initialised first: OpenSSL's own clean-up at exit then runs after this
  // cache has released its context.
  static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ssl_ready;
  static ClientContextCache cache;
  return cache;
}

std::shared_ptr<SSL_CTX> ClientContextCache::Get() {
  // Must be taken before the build: if the store changes while it is being loaded, the older stamp
  // differs next time and the context is built again.
  TrustStoreStamp now = TrustStoreStamp::Current();
  std::lock_guard<std::mutex> lock(mutex_);
  if (context_ && now == stamp_) return context_;
  SslCtxPtr built = CreateClientContext();
  ++builds_;
  if (!built) {
    // Tried again by the next caller: a trust store being replaced may
    // be readable a moment later.
    context_.reset();
    return nullptr;
  }
  // Callers that still hold the previous context keep it alive through their own shared_ptr.
  context_ = std::shared_ptr<SSL_CTX>(built.release(), SslCtxFree());
  stamp_ = std::move(now);
  return context_;
}

int ClientContextCache::Builds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return builds_;
}

std::shared_ptr<SSL_CTX> SharedClientContext() { return ClientContextCache::Instance().Get(); }

}  // namespace qv_transport_sdk::tls
