#include "recv_decode_slot.h"

namespace qv_transport_sdk {

RecvDecodeSlot::RecvDecodeSlot(size_t frameBytes) {
  thread_local std::unique_ptr<comm::MsgLite> reused;
  if (frameBytes > kReusedDecodeMaxBytes) {
    own_ = std::make_unique<comm::MsgLite>();
    message_ = own_.get();
    return;
  }
  if (!reused) reused = std::make_unique<comm::MsgLite>();
  message_ = reused.get();
  ClearKeepingParts(message_);  // decoding merges into what the message holds
}

void RecvDecodeSlot::ClearKeepingParts(comm::MsgLite* message) {
  // MsgLite::Clear() deletes the header and the body (and with them their
  // strings' buffers); cleared in place they keep them for the next frame.
  // Taken out around Clear() (the message lives on no arena, so nothing is
  // copied), which then empties only what the message itself holds.
  comm::Header* header = message->unsafe_arena_release_header();
  comm::Body* body = message->unsafe_arena_release_body();
  message->Clear();
  if (header) header->Clear();
  if (body) body->Clear();
  message->unsafe_arena_set_allocated_header(header);
  message->unsafe_arena_set_allocated_body(body);
}

}  // namespace qv_transport_sdk
