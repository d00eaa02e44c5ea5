/*
 * Keeps frame and byte totals under one mutex and turns them into a single pause flag: reaching
 * either high mark sets it, and falling to both low marks, or Reset, clears it.
 */
#include "recv_backlog.h"

namespace qv_transport_sdk {

RecvBacklog::RecvBacklog(size_t highFrames, size_t highBytes)
    : highFrames_(highFrames == 0 ? 1 : highFrames),
      highBytes_(highBytes == 0 ? 1 : highBytes),
      lowFrames_(highFrames_ / 2),
      lowBytes_(highBytes_ / 2) {}

bool RecvBacklog::Add(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++frames_;
  bytes_ += bytes;
  if (frames_ >= highFrames_ || bytes_ >= highBytes_) paused_ = true;
  return !paused_;
}

bool RecvBacklog::Remove(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_ > 0) --frames_;
  // Stops at 0, because the unsigned difference would otherwise wrap to a huge count.
  bytes_ = bytes_ > bytes ? bytes_ - bytes : 0;
  // With the default marks, 5120 frames left end a pause only if no more than 32 MiB are waiting.
  if (!paused_ || frames_ > lowFrames_ || bytes_ > lowBytes_) return false;
  paused_ = false;
  return true;
}

void RecvBacklog::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_ = 0;
  bytes_ = 0;
  paused_ = false;
}

bool RecvBacklog::Paused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

size_t RecvBacklog::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t RecvBacklog::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace qv_transport_sdk
