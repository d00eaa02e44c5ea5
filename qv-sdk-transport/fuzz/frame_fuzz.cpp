// Fuzz target: received frames and the login reply nested in their body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LoginResp.pb.h"
#include "MsgLite.pb.h"
#include "frame_codec.h"

namespace {

using qv_transport_sdk::DecodeFrame;
using qv_transport_sdk::EncodeFrame;
using qv_transport_sdk::FrameBuffer;

constexpr uint32_t kLoginMsgType = 10;
constexpr uint32_t kLoginSubType = 1;

// What the network manager does with the data of a login reply.
void DecodeLoginReply(const std::string& data) {
  auth::LoginRespInner reply;
  if (DecodeFrame(&reply, data.data(), static_cast<int32_t>(data.size())) != 0) return;
  FrameBuffer again;
  if (EncodeFrame(again, &reply) != 0) std::abort();  // what decoded must encode
}

void DecodeReceivedFrame(const uint8_t* data, size_t size) {
  comm::MsgLite message;
  if (DecodeFrame(&message, data, static_cast<int32_t>(size)) != 0) return;
  if (message.header().msgtype() == kLoginMsgType) DecodeLoginReply(message.body().data());
  FrameBuffer again;
  if (EncodeFrame(again, &message) != 0) std::abort();
  comm::MsgLite back;
  if (DecodeFrame(&back, again.data(), static_cast<int32_t>(again.length())) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return 0;
  // 1. The bytes as they come off the connection.
  DecodeReceivedFrame(data, size);
  // 2. The bytes as the body of a well-formed login reply frame, so the nested
  //    decoder sees every input, not only those that survive the outer one.
  comm::MsgLite wrapper;
  wrapper.mutable_header()->set_msgtype(kLoginMsgType);
  wrapper.mutable_header()->set_serialnumber(1);
  wrapper.mutable_header()->set_reason(200);
  wrapper.mutable_body()->set_subtype(kLoginSubType);
  wrapper.mutable_body()->set_data(reinterpret_cast<const char*>(data), size);
  FrameBuffer frame;
  if (EncodeFrame(frame, &wrapper) == 0) DecodeReceivedFrame(frame.data(), frame.length());
  return 0;
}
