// Frames of the access-server connection: a base-128 varint length followed
// by one serialised protobuf message. The same form nests inside the body of
// the login and logout messages.
#pragma once

#include <cstdint>
#include <utility>

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace qv_transport_sdk {

// Largest payload a frame may announce. Anything larger is refused when
// decoding (and by the TCP frame splitter) instead of being buffered.
constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u;
// A 32-bit varint needs at most five bytes.
constexpr uint32_t kMaxFramePrefixLength = 5;
// Room reserved behind the payload: the largest prefix and three spare bytes.
constexpr uint32_t kFrameSlack = 8;

constexpr int kFrameOk = 0;
constexpr int kFrameError = -1;

// Allocation used for encoded frames. The task message that takes a frame
// over frees it with FreeFrameBytes.
uint8_t* AllocFrameBytes(uint32_t size);
void FreeFrameBytes(uint8_t* bytes);

// The output of EncodeFrame; owns its bytes.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { Clear(); }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  FrameBuffer(FrameBuffer&& other) noexcept { *this = std::move(other); }
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;

  uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  bool empty() const { return data_ == nullptr; }

  void Clear();
  // Hands bytes and length to the caller (who frees them with FreeFrameBytes)
  // and leaves the buffer empty.
  std::pair<uint8_t*, uint32_t> Release();

 private:
  friend int32_t EncodeFrame(FrameBuffer& out, const google::protobuf::MessageLite* message);
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
};

// 0 on success, -1 on failure (null message, payload above kMaxFrameLength,
// serialisation failure). One allocation per frame.
int32_t EncodeFrame(FrameBuffer& out, const google::protobuf::MessageLite* message);

// Merges the first frame of data[0..length) into message: 0 or -1 (null or
// empty input, cut or oversized prefix, cut payload, parse error). Bytes after
// the first frame are ignored.
int32_t DecodeFrame(google::protobuf::MessageLite* message, const void* data, int32_t length);

}  // namespace qv_transport_sdk
