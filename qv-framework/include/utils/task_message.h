#pragma once
// The unit of the service core's send and receive queues: an encoded frame to
// write, a received frame to decode, or a function to run on the queue's
// thread (msgType kTaskMsgTypeRunTask).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/framework_codes.h"

namespace qv_framework {

class TaskMessage {
 public:
  // The allocator every buffer of a message comes from.
  using Buffer = std::unique_ptr<uint8_t[]>;

  // Largest length SetBuffer accepts; longer requests throw std::bad_alloc
  // instead of zero-filling gigabytes.
  static constexpr uint32_t kMaxBufferLength = 256u * 1024u * 1024u;

  TaskMessage() = default;
  ~TaskMessage() = default;
  // A message owns its buffer: copies would free it twice.
  TaskMessage(const TaskMessage&) = delete;
  TaskMessage& operator=(const TaskMessage&) = delete;

  // `size` zero-filled bytes (plus nothing else) from the message allocator.
  static Buffer AllocateBuffer(size_t size);

  // Replaces the buffer with `length` + 1 zero-filled bytes and, when `data`
  // is not null, copies `length` bytes into it and sets `length` (the copy is
  // always followed by a zero byte). `data` may point into the current buffer.
  // On failure (std::bad_alloc) the message is unchanged.
  void SetBuffer(const uint8_t* data, uint32_t length);
  void SetBuffer(const char* data, uint32_t length) { SetBuffer(reinterpret_cast<const uint8_t*>(data), length); }

  // Takes ownership of `data` as the buffer, with `length` valid bytes; the
  // old buffer is freed (unless it is `data` itself).
  void AttachBuffer(Buffer data, uint32_t length);
  // Same for memory from AllocateBuffer handed over as a raw pointer (for
  // example from a released frame buffer). Attaching the buffer the message
  // already owns only updates `length`.
  void AttachBuffer(uint8_t* data, uint32_t length);

  // Moves a received frame (length prefix included) into `frame`.
  void SetFrame(std::vector<uint8_t> data) { frame = std::move(data); }
  // The same for a frame as the TCP frame splitter cuts it: kept in its own
  // vector, so that it reaches the receive thread without another copy.
  void SetFrame(std::vector<char> data) { splitFrame = std::move(data); }

  // The received frame, whichever form it came in (null and 0 when none).
  const uint8_t* FrameData() const {
    return !frame.empty() ? frame.data()
                          : !splitFrame.empty() ? reinterpret_cast<const uint8_t*>(splitFrame.data()) : nullptr;
  }
  size_t FrameSize() const { return !frame.empty() ? frame.size() : splitFrame.size(); }

  uint32_t serialNumber = 0;
  uint32_t msgType = 0;
  uint32_t subType = 0;
  Buffer buffer;
  uint32_t length = 0;
  std::vector<uint8_t> frame;
  std::vector<char> splitFrame;
  bool check = false;
  bool matchPending = true;
  std::function<void()> task;
  std::string traceId;
};

}  // namespace qv_framework
