/*
 * Pins the wire format of frames: a varint with the payload's length, then the serialised protobuf
 * message. Hex and ToHex translate between the byte tables and raw bytes, Encode wraps
 * EncodeFrame, and MessageOfSize builds payloads of a chosen length. The tests compare encoded
 * bytes with fixed ones, feed good and broken frames to DecodeFrame, and cover bad arguments, the
 * size limit and the ownership of released bytes.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Login.pb.h"
#include "LoginResp.pb.h"
#include "Logout.pb.h"
#include "MsgLite.pb.h"

namespace qv_transport_sdk {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte and skips spaces. A digit left over at the end is dropped, and
// std::stoi throws on a character that is not a hex digit.
Bytes Hex(const std::string& text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
  std::string out;
  // Four bytes hold a space, two digits and the terminator. The space goes before each byte but
  // the first, so the result can be compared directly with the table strings.
  char buf[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    out += buf;
  }
  return out;
}

Bytes Encode(const google::protobuf::MessageLite& message) {
  FrameBuffer frame;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(0, EncodeFrame(frame, &message));
  // The bytes are copied out because the FrameBuffer ends with this function.
  return Bytes(frame.data(), frame.data() + frame.length());
}

// A MsgLite whose serialised size is exactly `payload` bytes.
comm::MsgLite MessageOfSize(size_t payload) {
  comm::MsgLite message;
  // A body alone cannot reach every size. A body of 127 bytes takes 129 with its tag and length,
  // one of 128 takes 131 because the length grows to two bytes, so 130 is skipped. The second
  // round adds a four-byte header, and a 124-byte body then gives 4 + 126 = 130.
  for (uint32_t type : {0u, 1u}) {
    if (type == 0) {
      message.clear_header();
    } else {
      message.mutable_header()->set_msgtype(type);
    }
    // The data can never be longer than the whole message, so payload is a sufficient upper bound.
    // The round with n = 0 leaves an empty body, which is the two-byte message.
    for (size_t n = 0; n <= payload; ++n) {
      message.mutable_body()->set_data(std::string(n, 'x'));
      if (message.ByteSizeLong() == payload) return message;
    }
  }
  ADD_FAILURE() << "no message of " << payload << " bytes";
  return message;
}

struct EncodeCase {
  const char* name;
  // A factory, since the rows build different message types that share only the abstract
  // MessageLite.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  const char* expectedHex;
};

// Golden frames: the prefix and payload bytes are fixed by the wire format.
TEST(FrameCodec, EncodesGoldenFrames) {
  // In the header row, the first 0A is the length of ten, 0A 08 opens the header with eight bytes,
  // 08 0A is type 10, 10 05 is serial 5, and 5A 02 41 42 is the trace id AB.
  const std::vector<EncodeCase> cases = {
      {"empty MsgLite", [] { return std::make_unique<comm::MsgLite>(); }, "00"},
      {"empty body only",
       [] {
         auto m = std::make_unique<comm::MsgLite>();
         // Calling mutable_body marks the body as present, so it is written as 12 00 although it
         // is empty.
         m->mutable_body();
         return m;
       },
       "02 12 00"},
      {"header type 10, serial 5, trace AB",
       [] {
         auto m = std::make_unique<comm::MsgLite>();
         m->mutable_header()->set_msgtype(10);
         m->mutable_header()->set_serialnumber(5);
         m->mutable_header()->set_traceid("AB");
         return m;
       },
       "0A 0A 08 08 0A 10 05 5A 02 41 42"},
      {"compressed flag",
       [] {
         auto m = std::make_unique<comm::MsgLite>();
         m->mutable_header()->set_compressed(1);
         return m;
       },
       "04 0A 02 60 01"},
      {"extValue -1 is ten bytes",
       [] {
         auto m = std::make_unique<comm::MsgLite>();
         // A negative varint is extended to 64 bits, and at seven bits per byte that takes ten
         // bytes. With the tag the body has 11 bytes, hence 0B.
         m->mutable_body()->set_extvalue(-1);
         return m;
       },
       "0D 12 0B 18 FF FF FF FF FF FF FF FF FF 01"},
      {"packed repeated field 4",
       [] {
         auto m = std::make_unique<comm::MsgLite>();
         m->mutable_body()->add_field4(1);
         m->mutable_body()->add_field4(2);
         return m;
       },
       "06 12 04 22 02 01 02"},
      {"login inner",
       [] {
         auto m = std::make_unique<auth::LoginInner>();
         m->set_authtype(1);
         m->set_appkey("a");
         return m;
       },
       "05 08 01 12 01 61"},
      {"login inner deviceId has a two-byte tag",
       [] {
         auto m = std::make_unique<auth::LoginInner>();
         // The tag 82 01 is 2 + 128 = 130, which is field 16 with wire type 2; field numbers above
         // 15 no longer fit in a one-byte tag.
         m->set_deviceid("no");
         return m;
       },
       "05 82 01 02 6E 6F"},
      {"login reply inner",
       [] {
         auto m = std::make_unique<auth::LoginRespInner>();
         // A0 9C 01 reads as 32 + 28 * 128 + 16384 = 20000, low seven bits first, and 88 27 as 8 +
         // 39 * 128 = 5000.
         m->set_hbrangetimeoutms(20000);
         m->set_hbrangeintervalms(5000);
         return m;
       },
       "07 48 A0 9C 01 50 88 27"},
      {"logout inner is empty", [] { return std::make_unique<auth::LogoutInner>(); }, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    Bytes frame = Encode(*message);
    EXPECT_EQ(c.expectedHex, ToHex(frame.data(), frame.size()));
  }
}

TEST(FrameCodec, LengthPrefixes) {
  struct Case {
    size_t payload;
    const char* prefixHex;
  };
  // 127 is the last length with a one-byte prefix, 128 the first with two and 16384 the first with
  // three. 300 is 44 + 2 * 128, hence AC 02.
  const Case cases[] = {{2, "02"}, {127, "7F"}, {128, "80 01"}, {130, "82 01"}, {300, "AC 02"},
                        {16384, "80 80 01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const comm::MsgLite message = MessageOfSize(c.payload);
    FrameBuffer frame;
    ASSERT_EQ(0, EncodeFrame(frame, &message));
    const Bytes prefix = Hex(c.prefixHex);
    // Must stop the test on failure, because the next check reads prefix.size() bytes from the
    // frame.
    ASSERT_EQ(prefix.size() + c.payload, frame.length());
    EXPECT_EQ(c.prefixHex, ToHex(frame.data(), prefix.size()));

    comm::MsgLite decoded;
    EXPECT_EQ(0, DecodeFrame(&decoded, frame.data(), static_cast<int32_t>(frame.length())));
    EXPECT_EQ(message.body().data(), decoded.body().data());
  }
}

struct DecodeCase {
  const char* name;
  const char* frameHex;
  int expected;
  uint32_t msgType;
  uint32_t serialNumber;
  const char* traceId;
};

TEST(FrameCodec, DecodesOrRefusesFrames) {
  // In the row with trailing bytes, the second header would change the type to 7 if it were parsed
  // too. The heartbeat frame fails because 00 is no valid protobuf tag, and C3 28 because 28
  // cannot continue a UTF-8 sequence.
  const DecodeCase cases[] = {
      {"empty message", "00", 0, 0, 0, ""},
      {"header example", "0A 0A 08 08 0A 10 05 5A 02 41 42", 0, 10, 5, "AB"},
      {"trailing bytes ignored", "0A 0A 08 08 0A 10 05 5A 02 41 42 0A 02 08 07", 0, 10, 5, "AB"},
      {"no header reads zeros", "02 12 00", 0, 0, 0, ""},
      {"heartbeat frame is not a message", "02 00 00", -1, 0, 0, ""},
      {"cut after the prefix", "0A", -1, 0, 0, ""},
      {"one byte short", "0A 0A 08 08 0A 10 05 5A 02 41", -1, 0, 0, ""},
      {"cut inside the prefix", "82", -1, 0, 0, ""},
      {"invalid UTF-8 in a string field", "06 0A 04 5A 02 C3 28", -1, 0, 0, ""},
      {"unknown field skipped", "07 0A 05 08 03 F8 01 00", 0, 3, 0, ""},
      {"field 4 unpacked form accepted", "06 12 04 20 01 20 02", 0, 0, 0, ""},
      {"garbage wire type", "02 0F 01", -1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Hex(c.frameHex);
    comm::MsgLite message;
    ASSERT_EQ(c.expected, DecodeFrame(&message, frame.data(), static_cast<int32_t>(frame.size())));
    // After a refusal the message's content is not checked, so the zeros in those rows are only
    // fillers.
    if (c.expected != 0) continue;
    EXPECT_EQ(c.msgType, message.header().msgtype());
    EXPECT_EQ(c.serialNumber, message.header().serialnumber());
    EXPECT_EQ(c.traceId, message.header().traceid());
  }
}

TEST(FrameCodec, RefusesBadArguments) {
  const Bytes frame = Hex("00");
  comm::MsgLite message;
  EXPECT_EQ(-1, DecodeFrame(nullptr, frame.data(), 1));
  EXPECT_EQ(-1, DecodeFrame(&message, nullptr, 1));
  EXPECT_EQ(-1, DecodeFrame(&message, frame.data(), 0));
  EXPECT_EQ(-1, DecodeFrame(&message, frame.data(), -5));

  FrameBuffer buffer;
  ASSERT_EQ(0, EncodeFrame(buffer, &message));
  // The address is kept to show that the refused call neither frees nor replaces the earlier
  // frame.
  uint8_t* const before = buffer.data();
  EXPECT_EQ(-1, EncodeFrame(buffer, nullptr));
  EXPECT_EQ(before, buffer.data()) << "a null message leaves the buffer untouched";
}

TEST(FrameCodec, NestedLoginDataRoundTrips) {
  auth::LoginInner login;
  login.set_authtype(2);
  login.set_sig("signature");
  login.set_token("token-1");
  login.set_deviceid("dev");
  const Bytes inner = Encode(login);
  // The one extra byte is the length prefix, which holds as long as the login stays below 128
  // bytes.
  ASSERT_EQ(login.ByteSizeLong() + 1, inner.size());
  EXPECT_EQ(login.ByteSizeLong(), inner[0]) << "data starts with the varint size of LoginInner";

  comm::MsgLite outer;
  outer.mutable_header()->set_msgtype(10);
  outer.mutable_body()->set_subtype(1);
  // The prefix goes into the data field together with the login, so the reader has to call
  // DecodeFrame twice, once for each layer.
  outer.mutable_body()->set_data(std::string(inner.begin(), inner.end()));
  const Bytes frame = Encode(outer);

  comm::MsgLite decodedOuter;
  ASSERT_EQ(0, DecodeFrame(&decodedOuter, frame.data(), static_cast<int32_t>(frame.size())));
  const std::string& data = decodedOuter.body().data();
  auth::LoginInner decodedLogin;
  ASSERT_EQ(0, DecodeFrame(&decodedLogin, data.data(), static_cast<int32_t>(data.size())));
  EXPECT_EQ("signature", decodedLogin.sig());
  EXPECT_EQ("token-1", decodedLogin.token());
  EXPECT_EQ(2u, decodedLogin.authtype());

  auth::LoginRespInner reply;
  const Bytes replyData = Hex("07 48 A0 9C 01 50 88 27");
  ASSERT_EQ(0, DecodeFrame(&reply, replyData.data(), static_cast<int32_t>(replyData.size())));
  EXPECT_EQ(20000u, reply.hbrangetimeoutms());
  EXPECT_EQ(5000u, reply.hbrangeintervalms());
  EXPECT_TRUE(reply.token().empty());
}

TEST(FrameCodec, OversizedFramesAreRefused) {
  // A well-formed payload just above the limit, behind its true prefix.
  comm::MsgLite big;
  // The data alone fills the limit, so its tags and lengths push the message over it.
  big.mutable_body()->set_data(std::string(kMaxFrameLength, 'z'));
  ASSERT_GT(big.ByteSizeLong(), kMaxFrameLength);
  FrameBuffer frame;
  EXPECT_EQ(-1, EncodeFrame(frame, &big));
  EXPECT_EQ(0u, frame.length());

  std::string payload = big.SerializeAsString();
  Bytes bytes(kMaxFramePrefixLength + payload.size());
  uint8_t* p = bytes.data();
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The prefix is written by hand because EncodeFrame refuses this message. Each byte carries
  // seven bits, lowest first, with 0x80 set while more follow; a wrong prefix would let the
  // decoder fail for another reason than size.
  while (n >= 0x80) {
    *p++ = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<uint8_t>(n);
  std::copy(payload.begin(), payload.end(), p);
  // std::copy leaves p just behind the prefix, so the difference is the prefix's real length,
  // which may be less than the room reserved for it.
  const int32_t length = static_cast<int32_t>((p - bytes.data()) + payload.size());
  comm::MsgLite decoded;
  EXPECT_EQ(-1, DecodeFrame(&decoded, bytes.data(), length));
}

TEST(FrameCodec, ReleaseHandsOverTheBytes) {
  comm::MsgLite message;
  message.mutable_header()->set_msgtype(7);
  FrameBuffer frame;
  ASSERT_EQ(0, EncodeFrame(frame, &message));
  // Read before Release, which leaves the buffer with length 0.
  const uint32_t length = frame.length();
  auto released = frame.Release();
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(0u, frame.length());
  EXPECT_EQ(length, released.second);
  // After Release the bytes belong to the caller, who returns them through FreeFrameBytes.
  FreeFrameBytes(released.first);
}

}  // namespace
}  // namespace qv_transport_sdk
