// The message a receive thread decodes a frame into. Its parts and their
// buffers are reused from frame to frame instead of made and freed for each;
// frames above kReusedDecodeMaxBytes get a message of their own, so that the
// thread does not keep a large body's buffer between frames.
#pragma once

#include <cstddef>
#include <memory>

#include "MsgLite.pb.h"

namespace qv_transport_sdk {

class RecvDecodeSlot {
 public:
  static constexpr size_t kReusedDecodeMaxBytes = 64 * 1024;

  // A message ready for the next frame of `frameBytes` (empty: decoding
  // merges into what it holds). The reused message is per thread, so that it
  // outlives a client released from inside a route callback while that
  // callback still reads the reply; it is valid until the thread's next slot.
  explicit RecvDecodeSlot(size_t frameBytes);
  RecvDecodeSlot(const RecvDecodeSlot&) = delete;
  RecvDecodeSlot& operator=(const RecvDecodeSlot&) = delete;

  comm::MsgLite* get() const { return message_; }

  // Empties `message` as Clear() does for every reader, but keeps its
  // header and body with their buffers.
  static void ClearKeepingParts(comm::MsgLite* message);

 private:
  std::unique_ptr<comm::MsgLite> own_;
  comm::MsgLite* message_ = nullptr;
};

}  // namespace qv_transport_sdk
