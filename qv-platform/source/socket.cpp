/*
 * Keeps a counted socket startup, guards against SIGPIPE and turns socket addresses into numeric
 * text. The count is shared by the whole process and changes only under its lock, with one cleanup
 * paired to each successful startup. The peer lookup fetches the address and leaves its formatting
 * to the general address function.
 */
#include "qv/platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace qv::platform {

namespace {
std::mutex g_startup_lock;
int g_startup_count = 0;

constexpr uint32_t kIpv4AddressLength = 16;
constexpr uint32_t kIpv6AddressLength = 28;
constexpr size_t kHostTextBuffer = 1025;
constexpr size_t kPeerAddressBuffer = 128;
}  // namespace

int SocketStartup(uint8_t major, uint8_t minor) {
  // Versions older than the minimum are refused before the count changes, so a failed startup
  // needs no cleanup.
  if (major < kSocketVersionMajor || (major == kSocketVersionMajor && minor < kSocketVersionMinor)) {
    return kSocketVersionNotSupported;
  }
  std::lock_guard<std::mutex> guard(g_startup_lock);
  ++g_startup_count;
  return kSocketOk;
}

int SocketCleanup() {
  std::lock_guard<std::mutex> guard(g_startup_lock);
  // A surplus cleanup is reported and the count never drops below zero.
  if (g_startup_count == 0) return kSocketNotInitialised;
  --g_startup_count;
  return kSocketOk;
}

int SocketStartupCount() {
  std::lock_guard<std::mutex> guard(g_startup_lock);
  return g_startup_count;
}

void BlockSigPipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The mask covers the calling thread and is inherited by threads it creates later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) {
  // With MSG_NOSIGNAL a closed peer shows up as EPIPE instead of a signal.
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

bool NumericAddress(const sockaddr* addr, std::string& host, uint32_t& port, uint32_t& length) {
  length = 0;
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    length = kIpv4AddressLength;
    port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    length = kIpv6AddressLength;
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  char text[kHostTextBuffer] = {};
  // Other families reach this call with length 0, which getnameinfo rejects.
  if (::getnameinfo(addr, static_cast<socklen_t>(length), text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
    return false;
  }
  host = text;
  return true;
}

bool PeerAddress(int fd, std::string& host, uint32_t& port, uint16_t* family) {
  alignas(sockaddr_storage) unsigned char buffer[kPeerAddressBuffer] = {};
  socklen_t size = sizeof(buffer);
  auto* addr = reinterpret_cast<sockaddr*>(buffer);
  if (::getpeername(fd, addr, &size) != 0) return false;
  uint32_t length = 0;
  NumericAddress(addr, host, port, length);
  if (family != nullptr) *family = static_cast<uint16_t>(addr->sa_family);
  return true;
}

}  // namespace qv::platform
