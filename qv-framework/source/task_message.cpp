#include "utils/task_message.h"

#include <cstring>
#include <new>

namespace qv_framework {

TaskMessage::Buffer TaskMessage::AllocateBuffer(size_t size) {
  return Buffer(new uint8_t[size]());
}

void TaskMessage::SetBuffer(const uint8_t* data, uint32_t size) {
  if (size > kMaxBufferLength) throw std::bad_alloc();
  // Allocate and copy before freeing, so `data` may point into the old buffer
  // and a failed allocation leaves the message as it was.
  Buffer fresh = AllocateBuffer(static_cast<size_t>(size) + 1);
  if (data != nullptr && size > 0) std::memcpy(fresh.get(), data, size);
  buffer = std::move(fresh);
  length = data != nullptr ? size : 0;
}

void TaskMessage::AttachBuffer(Buffer data, uint32_t size) {
  buffer = std::move(data);
  length = buffer ? size : 0;
}

void TaskMessage::AttachBuffer(uint8_t* data, uint32_t size) {
  if (data != buffer.get()) buffer.reset(data);
  length = buffer ? size : 0;
}

}  // namespace qv_framework
