// Process-wide memory of the address that last answered for a host name, per
// address family, valid for an hour after its last refresh.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace libevent_http {

struct DNSData {
  std::string ipv4;
  std::string ipv6;
  std::chrono::steady_clock::time_point updated;
};

class DnsCache {
 public:
  static constexpr std::chrono::seconds kEntryLifetime{3600};

  // The one cache of the process. Every loop thread holds its own reference,
  // so the cache outlives every thread that may still use it, including
  // detached loop threads running past the library's static destruction.
  static std::shared_ptr<DnsCache> Instance();

  // AF_INET: the IPv4 address; AF_INET6: the IPv6 one; AF_UNSPEC: IPv6 when
  // known, else IPv4. Empty for other families, unknown or expired entries.
  std::string Lookup(const std::string& host, int family) const;
  // Records `address` for `host` (AF_INET or AF_INET6), refreshing the entry.
  void Update(const std::string& host, int family, const std::string& address);
  // Same with an explicit time stamp (tests of expiry).
  void Update(const std::string& host, int family, const std::string& address,
              std::chrono::steady_clock::time_point when);
  void Erase(const std::string& host);
  void Clear();

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<DNSData>> entries_;
};

}  // namespace libevent_http
