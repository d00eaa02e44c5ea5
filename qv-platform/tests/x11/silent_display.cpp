#include "silent_display.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv::test {
namespace {

constexpr int kFirstDisplay = 100;
constexpr int kLastDisplay = 1000;
constexpr int kX11TcpPortBase = 6000;

}  // namespace

bool SilentDisplay::Start() {
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  for (int n = kFirstDisplay; n < kLastDisplay; ++n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(kX11TcpPortBase + n));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0) {
      listen_fd_ = fd;
      display_ = "127.0.0.1:" + std::to_string(n);
      thread_ = std::thread(&SilentDisplay::Run, this);
      return true;
    }
    close(fd);
  }
  error_ = "no free display number";
  return false;
}

void SilentDisplay::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(client);
    changed_.notify_all();
  }
}

void SilentDisplay::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_fds_[1], &byte, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : clients_) close(fd);
  clients_.clear();
  for (int& fd : wake_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool SilentDisplay::WaitForConnections(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return static_cast<int>(clients_.size()) >= count; });
}

int SilentDisplay::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(clients_.size());
}

}  // namespace qv::test
