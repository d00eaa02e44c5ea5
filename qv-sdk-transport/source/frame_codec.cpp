/*
 * Writes and reads length-prefixed protobuf frames. EncodeFrame sizes the message, allocates once
 * and puts the length and the payload back to back into a FrameBuffer, whose Release passes the
 * bytes on. DecodeFrame reads the length, checks it against the limit and the input, then parses
 * just that many bytes.
 */
#include "frame_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <new>

#include "utils/task_message.h"

namespace qv_transport_sdk {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

// The task message's allocator: a frame moves into a task message unchanged.
uint8_t* AllocFrameBytes(uint32_t size) { return qv_framework::TaskMessage::AllocateBuffer(size).release(); }

// The local Buffer adopts the pointer, and its destructor frees it.
void FreeFrameBytes(uint8_t* bytes) { qv_framework::TaskMessage::Buffer owned(bytes); }

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  // A self-move would otherwise free the bytes it is about to keep.
  if (this != &other) {
    Clear();
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

void FrameBuffer::Clear() {
  FreeFrameBytes(data_);
  data_ = nullptr;
  length_ = 0;
}

std::pair<uint8_t*, uint32_t> FrameBuffer::Release() {
  std::pair<uint8_t*, uint32_t> out(data_, length_);
  data_ = nullptr;
  length_ = 0;
  return out;
}

int32_t EncodeFrame(FrameBuffer& out, const google::protobuf::MessageLite* message) {
  if (message == nullptr) return kFrameError;
  out.Clear();
  const size_t size = message->ByteSizeLong();
  if (size > kMaxFrameLength) return kFrameError;
  const uint32_t payload = static_cast<uint32_t>(size);
  out.data_ = AllocFrameBytes(payload + kFrameSlack);
  uint8_t* const payloadStart = CodedOutputStream::WriteVarint32ToArray(payload, out.data_);
  if (!message->SerializeToArray(payloadStart, static_cast<int>(payload))) return kFrameError;
  // A 300-byte payload has a two-byte prefix: 308 bytes are allocated and length_ is 302.
  out.length_ = static_cast<uint32_t>(payloadStart - out.data_) + payload;
  return kFrameOk;
}

int32_t DecodeFrame(google::protobuf::MessageLite* message, const void* data, int32_t length) {
  if (message == nullptr || data == nullptr || length < 1) return kFrameError;
  CodedInputStream in(static_cast<const uint8_t*>(data), length);
  uint32_t payload = 0;
  if (!in.ReadVarint32(&payload)) return kFrameError;
  if (payload > kMaxFrameLength) return kFrameError;
  // With length 10, a one-byte prefix announcing 12 gives 1 + 12 > 10: refused.
  if (static_cast<uint64_t>(in.CurrentPosition()) + payload > static_cast<uint64_t>(length)) {
    return kFrameError;  // the frame was cut
  }
  // The limit ends parsing at the payload's last byte, so bytes behind the frame are not read as
  // fields.
  const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(payload));
  if (!message->MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) return kFrameError;
  in.PopLimit(limit);
  return kFrameOk;
}

}  // namespace qv_transport_sdk
