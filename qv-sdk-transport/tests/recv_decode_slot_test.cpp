// The receive thread's reused message: each frame reads as if decoded into a
// new message, whatever the frame before it held.
#include "recv_decode_slot.h"

#include <gtest/gtest.h>

#include <string>

#include "frame_codec.h"
#include "hand_wire.h"

namespace qv_transport_sdk {
namespace {

using hand_wire::Len;
using hand_wire::Num;
using hand_wire::Prefixed;

int Decode(const std::string& frame, comm::MsgLite* into) {
  return DecodeFrame(into, reinterpret_cast<const uint8_t*>(frame.data()),
                     static_cast<int32_t>(frame.size()));
}

TEST(RecvDecodeSlotTest, NothingOfTheFrameBeforeRemains) {
  const std::string full = Prefixed(
      Len(1, Num(1, 20) + Num(2, 9) + Len(3, "back") + Num(4, 200) + Len(11, "TRACE") + Num(12, 1) +
                 Num(99, 5)) +
      Len(2, Num(1, 3) + Len(2, std::string(300, 'd')) + Num(3, 7) + Len(6, "targets") +
                 Len(8, "r")) +
      Num(50, 1));
  const std::string bare = Prefixed(Len(1, Num(1, 21)));
  const std::string empty = Prefixed("");
  {
    RecvDecodeSlot slot(full.size());
    ASSERT_EQ(Decode(full, slot.get()), kFrameOk);
    EXPECT_EQ(slot.get()->header().traceid(), "TRACE");
    EXPECT_EQ(slot.get()->body().data().size(), 300u);
  }
  comm::MsgLite* reused = nullptr;
  {
    RecvDecodeSlot slot(bare.size());
    reused = slot.get();
    ASSERT_EQ(Decode(bare, slot.get()), kFrameOk);
    const comm::MsgLite& m = *slot.get();
    EXPECT_EQ(m.header().msgtype(), 21u);
    EXPECT_EQ(m.header().serialnumber(), 0u);
    EXPECT_EQ(m.header().reason(), 0u);
    EXPECT_EQ(m.header().traceid(), "");
    EXPECT_EQ(m.header().compressed(), 0u);
    EXPECT_EQ(m.header().protobackexp(), "");
    EXPECT_EQ(m.body().subtype(), 0u);
    EXPECT_EQ(m.body().data(), "");
    EXPECT_EQ(m.body().extvalue(), 0);
    EXPECT_EQ(m.body().targetids(), "");
    EXPECT_EQ(m.body().receivers_size(), 0);
    // Read as a new message reads it, unknown fields included.
    comm::MsgLite fresh;
    ASSERT_EQ(Decode(bare, &fresh), kFrameOk);
    EXPECT_EQ(m.header().SerializeAsString(), fresh.header().SerializeAsString());
    EXPECT_EQ(m.body().SerializeAsString(), fresh.body().SerializeAsString());
  }
  {
    RecvDecodeSlot slot(empty.size());
    EXPECT_EQ(slot.get(), reused);  // the same message, frame after frame
    ASSERT_EQ(Decode(empty, slot.get()), kFrameOk);
    EXPECT_EQ(slot.get()->header().msgtype(), 0u);
    EXPECT_EQ(slot.get()->body().SerializeAsString(), "");
  }
  {
    // A large frame gets a message of its own and leaves the reused one be.
    RecvDecodeSlot slot(RecvDecodeSlot::kReusedDecodeMaxBytes + 1);
    EXPECT_NE(slot.get(), reused);
  }
}

}  // namespace
}  // namespace qv_transport_sdk
