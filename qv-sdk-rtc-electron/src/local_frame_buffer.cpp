#include "local_frame_buffer.h"

#include <exception>
#include <utility>

namespace lumora_addon {

size_t LocalFrameBuffer::BytesOf(const VideoFrameEvent& event) {
  return sizeof(VideoFrameEvent) + event.userId.size() + event.data.size();
}

uint64_t LocalFrameBuffer::Put(VideoFrameEvent&& event) {
  const size_t bytes = BytesOf(event);
  uint64_t dropped = 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    VideoFrameEvent oldest;
    while (video_frame_buffer_.Size() > 0 &&
           (video_frame_buffer_.Size() >= max_frames_ || bytes_ + bytes > max_bytes_) &&
           video_frame_buffer_.Get(oldest, 0)) {
      bytes_ -= BytesOf(oldest);
      ++dropped;
    }
    video_frame_buffer_.Put(std::move(event));
    bytes_ += bytes;
  } catch (const std::exception&) {
    ++dropped;  // the frame itself (no memory for it): lost, but counted
  }
  return dropped;
}

bool LocalFrameBuffer::Take(VideoFrameEvent* out) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!video_frame_buffer_.Get(*out, 0)) return false;
    bytes_ -= BytesOf(*out);
    return true;
  } catch (const std::exception&) {
    return false;  // no memory for the copy: the frame stays for a later take
  }
}

size_t LocalFrameBuffer::Size() { return video_frame_buffer_.Size(); }

size_t LocalFrameBuffer::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace lumora_addon
