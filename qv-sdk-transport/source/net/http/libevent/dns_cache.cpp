/*
 * Keeps one map from host name to its last known IPv4 and IPv6 address behind a lock, shared by
 * the whole process through Instance. Update writes one family's address and stamps the entry;
 * Lookup checks that stamp, picks by family and returns a copy, so callers hold nothing of the
 * map.
 */
#include "net/http/libevent/dns_cache.h"

#include <sys/socket.h>

namespace libevent_http {

std::shared_ptr<DnsCache> DnsCache::Instance() {
  static const std::shared_ptr<DnsCache> instance = std::make_shared<DnsCache>();
  return instance;
}

std::string DnsCache::Lookup(const std::string& host, int family) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::string();
  const DNSData& data = *it->second;
  // An expired entry is only passed over here; it stays in the map.
  if (std::chrono::steady_clock::now() > data.updated + kEntryLifetime) return std::string();
  switch (family) {
    case AF_INET: return data.ipv4;
    case AF_INET6: return data.ipv6;
    case AF_UNSPEC: return data.ipv6.empty() ? data.ipv4 : data.ipv6;
    default: return std::string();
  }
}

void DnsCache::Update(const std::string& host, int family, const std::string& address) {
  Update(host, family, address, std::chrono::steady_clock::now());
}

void DnsCache::Update(const std::string& host, int family, const std::string& address,
                      std::chrono::steady_clock::time_point when) {
  if (family != AF_INET && family != AF_INET6) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<DNSData>& entry = entries_[host];
  if (!entry) entry = std::make_shared<DNSData>();
  // One stamp serves both families: an IPv4 refresh also prolongs the IPv6 address kept beside it.
  entry->updated = when;
  (family == AF_INET ? entry->ipv4 : entry->ipv6) = address;
}

void DnsCache::Erase(const std::string& host) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_.erase(host);
}

void DnsCache::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace libevent_http
