/*
 * Serves one canned reply to each HTTP request on a loopback port and keeps the last request for
 * inspection. Start opens the listener and runs a thread that polls it together with a wake pipe;
 * Stop writes to the pipe and joins. Connections are handled one after another, and mu_ guards the
 * reply and the last request, which test threads share with the server thread.
 */
#include "qv/test_support/raw_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qv::test_support {

namespace {

constexpr int kReadDeadlineMs = 2000;
constexpr size_t kMaxRequestBytes = 1 << 20;

// Waits up to `ms` for `fd` to become readable.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error also counts as readable, and the recv that follows reports it.
  return poll(&p, 1, ms) > 0;
}

// Looks only just after a line break, so the request line is never matched. The 15 is the length
// of the header name with its colon; a missing header gives 0.
size_t ContentLength(const std::string& head) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
      return static_cast<size_t>(std::strtoull(head.c_str() + at + 15, nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

RawHttpPeer::~RawHttpPeer() { Stop(); }

bool RawHttpPeer::Start() {
  if (listen_fd_ >= 0) return true;
  if (pipe(wake_) != 0) return false;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "RawHttpPeer");
    Run();
  });
  return true;
}

void RawHttpPeer::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  // Joined before the descriptors close, so Run never polls a closed or reused one.
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
  wake_[0] = wake_[1] = -1;
}

std::string RawHttpPeer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpPeer::SetReply(std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  reply_ = std::move(bytes);
}

std::string RawHttpPeer::LastRequest() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_request_;
}

void RawHttpPeer::Run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Serve(fd);
        close(fd);
      }
    }
  }
}

void RawHttpPeer::Serve(int fd) {
  std::string request;
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadDeadlineMs);
  while (request.size() < kMaxRequestBytes) {
    // The 4 is the blank line that ends the head: with head_end 100 and a length of 20, the
    // request is complete at 124 bytes.
    if (head_end != std::string::npos && request.size() >= head_end + 4 + want) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, static_cast<int>(left.count()))) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
      want = ContentLength(request.substr(0, head_end + 2));
    }
  }
  if (head_end == std::string::npos) return;  // no request: nothing to answer
  std::string reply;
  {
    // The reply is copied so that SetReply can run while a slow send is in progress. A body cut
    // short by the deadline is still recorded and answered.
    std::lock_guard<std::mutex> g(mu_);
    last_request_ = request;
    reply = reply_;
  }
  ++requests_;
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Let the client read everything before the connection goes.
  shutdown(fd, SHUT_WR);
  // Closing with unread input can make the kernel reset the connection and lose the reply, so
  // leftovers are drained until the client closes or stays quiet for 200 ms.
  while (Readable(fd, 200) && recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace qv::test_support
