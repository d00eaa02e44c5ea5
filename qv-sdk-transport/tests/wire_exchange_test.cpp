// The client's exchange with the loopback access server, with the test's side
// written and read by hand from the protocol's field numbers: the frames the
// client sends are taken apart field by field, and the server's answers are
// built field by field, each with every field the client must not read set
// to a value that would show if it did.
#include <zlib.h>

#include "hand_wire.h"
#include "network_manager_fixture.h"
#include "service_core_fixture.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;
using hand_wire::Field;
using hand_wire::AsVarint;
using hand_wire::Find;
using hand_wire::Len;
using hand_wire::Num;
using hand_wire::Numbers;
using hand_wire::Packed;
using hand_wire::Prefixed;
using qv_transport_sdk::testing_support::RouteRecorder;

namespace {

// One frame the client sent, taken apart by hand.
struct HandFrame {
  std::vector<Field> message;
  std::vector<Field> header;
  std::vector<Field> body;
  uint64_t Header(uint32_t n) const { return Value(header, n); }
  uint64_t Body(uint32_t n) const { return Value(body, n); }
  std::string HeaderText(uint32_t n) const { return Text(header, n); }
  std::string BodyText(uint32_t n) const { return Text(body, n); }
  static uint64_t Value(const std::vector<Field>& f, uint32_t n) {
    const Field* x = Find(f, n);
    return x ? x->value : 0;
  }
  static std::string Text(const std::vector<Field>& f, uint32_t n) {
    const Field* x = Find(f, n);
    return x ? x->bytes : std::string();
  }
};

bool ReadFrame(const std::string& raw, HandFrame* out) {
  std::string payload;
  if (!hand_wire::Unprefix(raw, &payload) || !hand_wire::ReadFields(payload, &out->message)) {
    return false;
  }
  const Field* header = Find(out->message, 1);
  const Field* body = Find(out->message, 2);
  return header && body && hand_wire::ReadFields(header->bytes, &out->header) &&
         hand_wire::ReadFields(body->bytes, &out->body);
}

// Every frame of message type `type` and sub type `sub` the server got, in order.
std::vector<HandFrame> FramesOf(const qv::test_support::AccessServer& server, uint64_t type,
                                uint64_t sub) {
  std::vector<HandFrame> out;
  for (const auto& f : server.Frames()) {
    HandFrame h;
    if (f.raw == std::string("\x02\x00\x00", 3) || !ReadFrame(f.raw, &h)) continue;
    if (h.Header(1) == type && h.Body(1) == sub) out.push_back(std::move(h));
  }
  return out;
}

// A frame as the server writes it.
std::string ServerFrame(const std::string& header, const std::string& body) {
  return Prefixed(Len(1, header) + Len(2, body));
}

// Header fields the client does not read, each set (3, 5 to 10, 12): a reply
// read from the wrong field number would carry one of these values.
std::string UnreadHeaderFields() {
  return Len(3, "back") + Num(5, 403) + Len(6, "tok") + Len(7, "router") + Len(8, "dest") +
         Len(9, "src") + Num(10, AsVarint(-9));
}
std::string UnreadBodyFields() {
  return Packed(4, {1, 2}) + Len(5, "appid") + Len(6, "targets") + Num(7, 77) + Len(8, "rcv");
}

// A client against a server that answers nothing by itself: the test answers.
struct Exchange {
  Peers peers;
  Client client;
  Exchange() {
    Recorder::Get().Clear();
    RouteRecorder::Instance().Clear();
    peers.Configure(client.nm());
    qv::test_support::FaultPlan silent;
    silent.never_reply = true;
    peers.server.SetDefaultFaults(silent);
  }

  // Logs in with `reply` (the reply's LoginRespInner fields) written by hand
  // under the request's serial number; returns the request as sent.
  HandFrame LogInWith(const std::string& reply_fields, const std::string& trace) {
    const size_t before = FramesOf(peers.server, 10, 1).size();
    EXPECT_EQ(client.Login(trace), TRANSPORT_OK);
    EXPECT_TRUE(Recorder::Get().WaitFor(
        [&] { return FramesOf(peers.server, 10, 1).size() > before; }, 10s));
    const HandFrame request = FramesOf(peers.server, 10, 1).back();
    const std::string header = Num(1, 10) + Num(2, request.Header(2)) + UnreadHeaderFields() +
                               Num(4, 200) + Len(11, trace) + Num(12, 1);
    const std::string body = Num(1, 1) + Len(2, Prefixed(reply_fields)) + Num(3, 9) +
                             UnreadBodyFields();
    EXPECT_TRUE(peers.server.SendRaw(peers.server.LatestConnection(), ServerFrame(header, body)));
    return request;
  }
};

}  // namespace

// The login request field by field, and an accepted reply whose every field
// is set: the client takes the token from 3, the heartbeat from 9 and 10 and
// the budget from 11, and the reason from header field 4.
TEST(WireExchange, LoginRequestAndAcceptedReply) {
  Exchange x;
  x.client.nm().SetUserDeviceInfo("2.0.1", 7, "sub-a", "IMEI9", "DEV7");
  x.client.nm().SetNetworkType(6);
  const std::string reply = Num(1, AsVarint(-5)) + Num(2, 6) + Len(3, "TOK-W") + Num(4, 4000) +
                            Num(5, 3) + Num(6, 9) + Num(7, 7000) + Num(8, 8000) +
                            Num(9, 20000) + Num(10, 5000) + Num(11, 60000);
  const HandFrame req = x.LogInWith(reply, "TRACE-W");
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  EXPECT_EQ(Recorder::Get().Results()[0].code, 0);

  EXPECT_EQ(Numbers(req.message), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Numbers(req.header), (std::vector<uint32_t>{1, 2, 11}));
  EXPECT_EQ(req.Header(2), x.client.login_serial());
  EXPECT_EQ(req.HeaderText(11), "TRACE-W");
  EXPECT_EQ(Numbers(req.body), (std::vector<uint32_t>{1, 2}));
  std::string inner_bytes;
  ASSERT_TRUE(hand_wire::Unprefix(req.BodyText(2), &inner_bytes));
  std::vector<Field> in;
  ASSERT_TRUE(hand_wire::ReadFields(inner_bytes, &in));
  // No token on a first login (13), never field 4.
  EXPECT_EQ(Numbers(in), (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16}));
  EXPECT_EQ(HandFrame::Value(in, 1), 1u);
  EXPECT_EQ(HandFrame::Text(in, 2), "app1");
  EXPECT_EQ(HandFrame::Text(in, 3), "SIG");
  EXPECT_EQ(HandFrame::Text(in, 5), "User One");
  EXPECT_EQ(HandFrame::Text(in, 6), "2.0.1");
  EXPECT_EQ(HandFrame::Value(in, 7), 1u);
  EXPECT_EQ(HandFrame::Value(in, 8), 6u);
  EXPECT_EQ(HandFrame::Text(in, 9), "IMEI9");
  EXPECT_EQ(HandFrame::Value(in, 10), 7u);
  EXPECT_EQ(HandFrame::Text(in, 11), "sub-a");
  EXPECT_EQ(HandFrame::Text(in, 12).size(), 14u);
  EXPECT_EQ(HandFrame::Text(in, 14), "nmtest");
  EXPECT_EQ(HandFrame::Text(in, 15), "user1");
  EXPECT_EQ(HandFrame::Text(in, 16), "DEV7");

  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_SUCCESS, 5s));
  EXPECT_EQ(Recorder::Get().Events().back().json["sessionId"].asString(), "TOK-W");
  const auto snap = x.client.nm().GetSnapshot();
  EXPECT_EQ(snap.token, "TOK-W");
  EXPECT_EQ(snap.heartbeat_interval_ms, 5000);
  EXPECT_EQ(snap.heartbeat_noresp_max_ms, 20000);
  EXPECT_EQ(snap.reconnect_time_ms, 60000);
}

// Replies that leave fields out: the budget comes from field 5 (x 4000 ms)
// when 11 is absent, and 7, 8, 4 and 6 change nothing.
TEST(WireExchange, LoginReplyWithoutRangeFields) {
  Exchange x;
  const std::string reply =
      Len(3, "T2") + Num(4, 4000) + Num(5, 3) + Num(6, 9) + Num(7, 7000) + Num(8, 8000);
  x.LogInWith(reply, "TRACE-2");
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  EXPECT_EQ(Recorder::Get().Results()[0].code, 0);
  const auto snap = x.client.nm().GetSnapshot();
  EXPECT_EQ(snap.reconnect_time_ms, 12000);
  EXPECT_EQ(snap.heartbeat_interval_ms, 3000);
  EXPECT_EQ(snap.heartbeat_noresp_max_ms, 10000);
  EXPECT_EQ(snap.token, "T2");
}

// A request with every optional part, its response and a push.
TEST(WireExchange, RequestResponseAndPush) {
  Exchange x;
  x.client.core().RegisterRouteMessageModule(20, RouteRecorder::Callback);
  x.client.core().RegisterRouteMessageModule(21, RouteRecorder::Callback);
  x.LogInWith(Len(3, "T"), "TRACE-L");
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(x.client.status(), LOGIN_STATUS_SUCCESS);

  int marker = 0;
  uint32_t serial = 0;
  const std::string data = "hello hello hello";
  ASSERT_EQ(x.client.core().SerializeSendMsg(&serial, "TRACE-Q", 20, 3, data.data(),
                                             static_cast<uint32_t>(data.size()), "router-1", true,
                                             0, &marker, true, "dest-1", "t1,t2"),
            TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return !FramesOf(x.peers.server, 20, 3).empty(); }, 5s));
  const HandFrame req = FramesOf(x.peers.server, 20, 3)[0];
  EXPECT_EQ(Numbers(req.header), (std::vector<uint32_t>{1, 2, 7, 8, 11, 12}));
  EXPECT_EQ(req.Header(2), serial);
  EXPECT_EQ(req.HeaderText(7), "router-1");
  EXPECT_EQ(req.HeaderText(8), "dest-1");
  EXPECT_EQ(req.HeaderText(11), "TRACE-Q");
  EXPECT_EQ(req.Header(12), 1u);
  EXPECT_EQ(Numbers(req.body), (std::vector<uint32_t>{1, 2, 6}));
  EXPECT_EQ(req.BodyText(6), "t1,t2");
  std::string inflated(data.size(), '\0');
  uLongf inflated_size = inflated.size();
  const std::string packed = req.BodyText(2);
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &inflated_size,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  EXPECT_EQ(inflated.substr(0, inflated_size), data);

  const uint64_t conn = x.peers.server.LatestConnection();
  // The response: reason 201 in field 4, body data, sub type and 64-bit value.
  ASSERT_TRUE(x.peers.server.SendRaw(
      conn, ServerFrame(Num(1, 20) + Num(2, serial) + UnreadHeaderFields() + Num(4, 201) +
                            Len(11, "TRACE-RSP") + Num(12, 1),
                        Num(1, 4) + Len(2, "payload") + Num(3, AsVarint(-1)) +
                            UnreadBodyFields())));
  // A push: no serial number.
  ASSERT_TRUE(x.peers.server.SendRaw(
      conn, ServerFrame(Num(1, 21) + UnreadHeaderFields() + Len(11, "TRACE-P"),
                        Num(1, 2) + Len(2, "pushed") + Num(3, 5) + UnreadBodyFields())));
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(2));
  const auto routed = RouteRecorder::Instance().Records();
  EXPECT_EQ(routed[0].serialNumber, serial);
  EXPECT_EQ(routed[0].code, 201);
  EXPECT_EQ(routed[0].msgType, 20u);
  EXPECT_EQ(routed[0].subType, 4u);
  EXPECT_EQ(routed[0].data, "payload");
  EXPECT_EQ(routed[0].extValue, -1);
  EXPECT_EQ(routed[0].traceId, "TRACE-RSP");
  EXPECT_EQ(routed[0].userdata, &marker);
  EXPECT_EQ(routed[1].serialNumber, 0u);
  EXPECT_EQ(routed[1].code, 0);
  EXPECT_EQ(routed[1].msgType, 21u);
  EXPECT_EQ(routed[1].subType, 2u);
  EXPECT_EQ(routed[1].data, "pushed");
  EXPECT_EQ(routed[1].extValue, 5);
  EXPECT_EQ(routed[1].traceId, "TRACE-P");
  EXPECT_EQ(routed[1].userdata, nullptr);
}

// The logout request, its reply, and the kick-off push.
TEST(WireExchange, LogoutAndKickOff) {
  Exchange x;
  x.LogInWith(Len(3, "T"), "TRACE-L");
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  int marker = 0;
  uint32_t serial = x.client.core().GetNextSerialNumber();
  ASSERT_EQ(x.client.nm().Logout(&serial, "TRACE-O", OnLogout, &marker), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitFor([&] { return !FramesOf(x.peers.server, 10, 2).empty(); }, 5s));
  const HandFrame req = FramesOf(x.peers.server, 10, 2)[0];
  EXPECT_EQ(Numbers(req.header), (std::vector<uint32_t>{1, 2, 11}));
  EXPECT_EQ(req.Header(2), serial);
  EXPECT_EQ(req.HeaderText(11), "TRACE-O");
  EXPECT_EQ(Numbers(req.body), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(req.BodyText(2), std::string("\x00", 1));  // an empty LogoutInner, length-prefixed

  ASSERT_TRUE(x.peers.server.SendRaw(
      x.peers.server.LatestConnection(),
      ServerFrame(Num(1, 10) + Num(2, serial) + UnreadHeaderFields() + Num(4, 200) +
                      Len(11, "TRACE-O"),
                  Num(1, 2) + UnreadBodyFields())));
  ASSERT_TRUE(Recorder::Get().WaitForResults(2, 5s));
  const Result r = Recorder::Get().Results()[1];
  EXPECT_TRUE(r.logout);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.desc, "logout ok");
  EXPECT_EQ(r.userdata, &marker);
  EXPECT_TRUE(x.client.WaitStatus(LOGIN_STATUS_NO, 5s));

  // Logged in again, the server ends the login with message type 11, sub type 1.
  Recorder::Get().Clear();
  x.LogInWith(Len(3, "T"), "TRACE-K");
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_TRUE(x.peers.server.SendRaw(x.peers.server.LatestConnection(),
                                     ServerFrame(Num(1, 11) + UnreadHeaderFields(),
                                                 Num(1, 1) + UnreadBodyFields())));
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_KICKED, 5s));
  EXPECT_EQ(Recorder::Get().Events().back().json["desc"].asString(), "onRecvLoginResp");
  EXPECT_TRUE(x.client.WaitStatus(LOGIN_STATUS_NO, 5s));
}
