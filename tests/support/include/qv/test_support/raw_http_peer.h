// Hostile HTTP peer for tests: a plain loopback listener that reads each
// request (headers and a Content-Length body) and answers with bytes given
// by the test, as they are, then closes. It lets a test send what no real
// HTTP server library would: broken status lines, odd framing, garbage.
//
// Thread "RawHttpPeer" accepts and serves one connection at a time; it is
// started by Start and joined by Stop (or the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qv::test_support {

class RawHttpPeer {
 public:
  RawHttpPeer() = default;
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  // Listens on 127.0.0.1, any free port. False when it cannot.
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  std::string BaseUrl() const;

  // The bytes every later request is answered with.
  void SetReply(std::string bytes);
  // Requests read so far, and the last one as received (head and body).
  size_t RequestCount() const { return requests_.load(); }
  std::string LastRequest() const;

 private:
  void Run();
  void Serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string reply_;
  std::string last_request_;
  std::atomic<size_t> requests_{0};
};

}  // namespace qv::test_support
