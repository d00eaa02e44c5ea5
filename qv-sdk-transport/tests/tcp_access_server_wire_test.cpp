// The loopback access server and the library's frame codec read each other's
// frames, through a real connection of the TCP transport.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Login.pb.h"
#include "LoginResp.pb.h"
#include "MsgLite.pb.h"
#include "frame_codec.h"
#include "net/tcp/tcp_transport_impl.h"
#include "qv/test_support/access_server.h"
#include "tcp_test_handler.h"

namespace qv_transport_sdk {
namespace {

using qv::test_support::AccessServer;
using testing::RecordingHandler;
using testing::TcpReport;
using std::chrono::milliseconds;

constexpr milliseconds kWait{10000};

// Serves both nesting levels, the login body and the whole request. The bytes are copied into a
// string because the buffer dies on return. EXPECT_EQ doesn't stop the test, so after an encoding
// failure the caller still gets whatever the buffer holds.
std::string Encode(const google::protobuf::MessageLite& message) {
  FrameBuffer buffer;
  EXPECT_EQ(EncodeFrame(buffer, &message), kFrameOk);
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

TEST(TcpAccessServerWireTest, LoginRequestAndReplyRoundTrip) {
  AccessServer server;
  auth::LoginRespInner body;
  body.set_token("session-token");
  body.set_hbrangetimeoutms(20000);
  body.set_hbrangeintervalms(5000);
  server.SetLoginReply(101009, body);
  ASSERT_TRUE(server.Start());
  // Declared before the transport, so it is destroyed after it: the transport holds a plain
  // pointer to this handler.
  RecordingHandler handler;
  TcpTransportImpl transport("tcp-test", "wire");
  transport.RegisteredEvents(&handler);
  std::list<ServerAddr> list{{"127.0.0.1", server.port()}};
  ASSERT_TRUE(transport.ConnectServer(list));
  // A true result from ConnectServer is not yet a connection; sending has to wait for this report.
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kConnected, 1, kWait));

  auth::LoginInner login;
  login.set_authtype(1);
  login.set_appkey("app-1");
  login.set_deviceid("no");
  comm::MsgLite request;
  request.mutable_header()->set_msgtype(kMsgTypeTransportSdk);
  request.mutable_header()->set_serialnumber(42);
  request.mutable_header()->set_traceid("ABCDEF");
  request.mutable_body()->set_subtype(kSubTypeLogin);
  // The login is a complete frame of its own, prefix included, inside the data field of the outer
  // message. The reply is built the same way, which is why it takes two DecodeFrame calls below.
  request.mutable_body()->set_data(Encode(login));
  const std::string frame = Encode(request);
  ASSERT_EQ(transport.SendData(frame.data(), static_cast<int>(frame.size())), kTcpSendOk);
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kFrame, 1, kWait));

  // No further wait is needed here: the reply has arrived, so the server has already read the
  // request.
  const auto received = server.Frames();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].has_login);
  EXPECT_EQ(received[0].login.appkey(), "app-1");
  EXPECT_EQ(received[0].login.deviceid(), "no");

  const std::string reply_bytes = handler.Frames().at(0);
  comm::MsgLite reply;
  ASSERT_EQ(DecodeFrame(&reply, reply_bytes.data(), static_cast<int32_t>(reply_bytes.size())), kFrameOk);
  EXPECT_EQ(reply.header().msgtype(), kMsgTypeTransportSdk);
  EXPECT_EQ(reply.body().subtype(), kSubTypeLogin);
  // The serial number and trace id must come back as sent in the request, while the reason is the
  // code given to SetLoginReply.
  EXPECT_EQ(reply.header().serialnumber(), 42u);
  EXPECT_EQ(reply.header().reason(), 101009u);
  EXPECT_EQ(reply.header().traceid(), "ABCDEF");
  auth::LoginRespInner got;
  const std::string& data = reply.body().data();
  ASSERT_EQ(DecodeFrame(&got, data.data(), static_cast<int32_t>(data.size())), kFrameOk);
  EXPECT_EQ(got.token(), "session-token");
  EXPECT_EQ(got.hbrangetimeoutms(), 20000u);
  EXPECT_EQ(got.hbrangeintervalms(), 5000u);
}

}  // namespace
}  // namespace qv_transport_sdk
