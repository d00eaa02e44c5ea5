// The local video frames waiting for the delivery thread (the object's
// video_frame_buffer_), oldest first, bounded both in frames and in bytes:
// a frame that does not fit pushes out the oldest ones, never itself, so
// the newest frame always waits (alone, should it exceed the byte bound by
// itself). Any number of engine threads put; one consumer takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "CEventBuffer.h"
#include "VideoFrameEvent.h"

namespace lumora_addon {

class LocalFrameBuffer {
 public:
  // The buffer's own maximum, far above both bounds.
  static constexpr uint32_t kEventBufferMaxSize = 1073741824u;

  LocalFrameBuffer(size_t max_frames, size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}

  // Queues the frame, moved in (the buffer's Put stamps its seq), after
  // dropping the oldest frames it would not fit beside. Returns how many
  // were dropped. Never throws.
  uint64_t Put(VideoFrameEvent&& event);
  // Takes the oldest frame without waiting; false when none waits. Never
  // throws.
  bool Take(VideoFrameEvent* out);

  size_t Size();
  size_t Bytes();

  // What one waiting frame counts against the byte bound.
  static size_t BytesOf(const VideoFrameEvent& event);

 private:
  const size_t max_frames_;
  const size_t max_bytes_;
  // Serialises the drop-then-put of producers with the consumer's take, so
  // that the byte count always matches the buffer.
  std::mutex mutex_;
  helper::CEventBuffer<VideoFrameEvent> video_frame_buffer_{kEventBufferMaxSize};
  size_t bytes_ = 0;  // under mutex_
};

}  // namespace lumora_addon
