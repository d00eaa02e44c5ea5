#include "remote_frame_queue.h"

#include <exception>
#include <utility>

namespace lumora_addon {

size_t RemoteFrameQueue::BytesOf(const RemoteVideoFrame& frame) {
  return sizeof(Waiting) + frame.userId.size() + frame.data.size();
}

RemoteFrameQueue::Added RemoteFrameQueue::Add(RemoteVideoFrame frame) {
  Added added;
  try {
    const size_t bytes = BytesOf(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    auto user = users_.try_emplace(frame.userId).first;
    try {
      user->second.push_back(Waiting{next_arrival_++, bytes, std::move(frame)});
    } catch (...) {
      if (user->second.empty()) users_.erase(user);  // no user without frames
      throw;
    }
    ++frames_;
    bytes_ += bytes;
    while (user->second.size() > max_frames_per_user_) {
      DropOldestOf(user);
      ++added.dropped;
    }
    while (bytes_ > max_bytes_) {
      auto oldest = OldestUser(true);
      if (oldest == users_.end()) break;  // only newest frames wait
      DropOldestOf(oldest);
      ++added.dropped;
    }
    if (!call_outstanding_) {
      call_outstanding_ = true;
      added.call_needed = true;
    }
  } catch (const std::exception&) {
    ++added.dropped;
  }
  return added;
}

bool RemoteFrameQueue::Take(RemoteVideoFrame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto user = OldestUser(false);
  if (user == users_.end()) return false;
  Waiting& front = user->second.front();
  *out = std::move(front.frame);
  bytes_ -= front.bytes;
  --frames_;
  user->second.pop_front();
  if (user->second.empty()) users_.erase(user);
  return true;
}

bool RemoteFrameQueue::CallDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  call_outstanding_ = frames_ > 0;
  return call_outstanding_;
}

void RemoteFrameQueue::CallRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  call_outstanding_ = false;
}

void RemoteFrameQueue::Clear() {
  UserFrames old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(users_);
    frames_ = 0;
    bytes_ = 0;
  }
  // The frames are freed after the lock is let go.
}

size_t RemoteFrameQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t RemoteFrameQueue::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void RemoteFrameQueue::DropOldestOf(UserFrames::iterator user) {
  bytes_ -= user->second.front().bytes;
  --frames_;
  user->second.pop_front();
  if (user->second.empty()) users_.erase(user);
}

RemoteFrameQueue::UserFrames::iterator RemoteFrameQueue::OldestUser(bool more_than_one) {
  auto oldest = users_.end();
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (more_than_one && it->second.size() < 2) continue;
    if (oldest == users_.end() || it->second.front().arrival < oldest->second.front().arrival) oldest = it;
  }
  return oldest;
}

}  // namespace lumora_addon
