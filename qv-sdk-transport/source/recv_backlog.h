// The frames that wait for the receive thread, counted in frames and in
// bytes, and the back-pressure they put on the connection: above the high
// marks the TCP loop stops reading the socket (the peer then waits in TCP),
// and reading resumes once the receive thread has brought the backlog down
// to the low marks. The loop thread never waits on the receive queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qv_transport_sdk {

// Frames waiting at most (the count of the queues of the system) and bytes
// waiting at most, before reading pauses; reading resumes at half of both.
constexpr size_t kRecvHighWaterFrames = 10240;
constexpr size_t kRecvHighWaterBytes = 64u << 20;

class RecvBacklog {
 public:
  RecvBacklog(size_t highFrames = kRecvHighWaterFrames, size_t highBytes = kRecvHighWaterBytes);

  // TCP loop thread: a frame of `bytes` was queued. False once the backlog
  // is at a high mark: reading must pause until Remove says otherwise.
  bool Add(size_t bytes);
  // Receive thread: a frame of `bytes` was taken. True exactly once after a
  // pause, when the backlog has come down to the low marks: the caller
  // resumes reading.
  bool Remove(size_t bytes);
  // The queue was emptied (restarted): nothing waits, nothing is paused.
  void Reset();

  bool Paused() const;
  size_t Frames() const;
  size_t Bytes() const;

 private:
  const size_t highFrames_;
  const size_t highBytes_;
  const size_t lowFrames_;
  const size_t lowBytes_;
  mutable std::mutex mutex_;
  size_t frames_ = 0;
  size_t bytes_ = 0;
  bool paused_ = false;
};

}  // namespace qv_transport_sdk
