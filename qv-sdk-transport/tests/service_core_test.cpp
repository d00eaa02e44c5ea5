/*
 * Drives a ServiceCore from outside and checks what reaches the fake network, the route callbacks
 * and the log. Requests enter through SerializeSendMsg, are written by a send thread, and come
 * back as replies, write failures or time-outs; replies are fed in through onMessageRecvV2. Time
 * comes from a manual clock in all but one of the tests that build a core, so a test must wait
 * until a request is pending before it advances the clock. To show that something did not happen,
 * tests first run a marker task through the thread concerned and then compare exact counts.
 */
#include "service_core.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "service_core_fixture.h"

namespace qv_transport_sdk {
namespace {

using namespace testing_support;

// The only type SetUp routes to the recorder. Tests that need a different callback register
// another type, such as kUserType + 1.
constexpr uint32_t kUserType = 20;
const char kLogger[] = "svc-core-test|trans";
// Set by a route callback that sends again from inside a time-out report.
std::atomic<bool> gResentWritten{false};

class ServiceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is shared by the whole process; leftovers from an earlier test would satisfy
    // WaitForCount at once.
    RouteRecorder::Instance().Clear();
    // Opens the logger to its lowest level, since some tests look for trace lines and others must
    // prove that no line at any level holds a body.
    qv_framework::SetLoggerLevel(kLogger, "verbose");
    sink_ = std::make_shared<CaptureSink>();
    qv_framework::AddLoggerSink(kLogger, sink_);
    core_ = std::make_unique<ServiceCore>(kLogger, "TAG", clock_.Function());
    core_->SetNetwork(&net_);
    ASSERT_EQ(0, core_->Init());
    ASSERT_EQ(0, core_->RegisterRouteMessageModule(kUserType, &RouteRecorder::Callback));
  }
  void TearDown() override {
    // Stopping comes before the sink is removed, so lines logged on the way down are still
    // captured. A test may have called UnInit already, so a repeated call has to be harmless.
    core_->UnInit();
    // The logger is found by name and shared between tests, so a sink left behind would go on
    // collecting.
    qv_framework::RemoveLoggerSink(kLogger, sink_);
  }

  // serial works both ways: 0 asks for a new number, anything else is used as it is. Callers that
  // reuse the variable must reset it. check decides whether the request becomes pending and can
  // time out.
  int Send(uint32_t* serial, uint32_t msgType, uint32_t subType, const std::string& data,
           bool check = true, void* userdata = nullptr, bool compress = false,
           const std::string& traceId = "TRACEID") {
    return core_->SerializeSendMsg(serial, traceId, msgType, subType, data.data(),
                                   static_cast<uint32_t>(data.size()), nullptr, check, 0, userdata,
                                   compress, nullptr, nullptr);
  }

  // Runs the receive thread's loop past one periodic scan: the scan follows
  // the handling of every item, so the second marker runs after it.
  void SyncRecv() {
    for (int i = 0; i < 2; ++i) {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      core_->PostRecvTask(
          [&] {
            // Notifying under the lock matters because mu and cv are locals: the waiter cannot
            // return and destroy them before this task has released the lock.
            std::lock_guard<std::mutex> lock(mu);
            done = true;
            cv.notify_all();
          },
          0);
      ASSERT_TRUE(WaitUntil(mu, cv, [&] { return done; }));
    }
  }
  // Waits until the send thread has finished everything queued before: the
  // heartbeat checker is stamped only after the write has returned.
  void SyncSend() {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // A task ends the current batch and runs after the reports of the frames before it, so once it
    // has run those are complete too.
    core_->PostSendTask([&] {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    });
    ASSERT_TRUE(WaitUntil(mu, cv, [&] { return done; }));
  }
  void AdvanceAndScan(int64_t ms) {
    // The clock moves first, so the scans that SyncRecv forces already see the new time. Steps
    // under 200 ms may be skipped by the scan.
    clock_.Advance(ms);
    SyncRecv();
  }
  bool WaitWritten(size_t n) {
    // Counts successfully written frames since the start of the test, not since the last call.
    return net_.Wait([&] { return net_.written.size() >= n; });
  }
  // Needs at least one written frame, so WaitWritten has to come first.
  comm::MsgLite LastWritten() { return DecodeWritten(net_.Written().back()); }

 public:
  // From inside a route callback on the receive thread: sends a checked
  // request and waits (bounded) until the send thread has written it.
  void ResendAndWait() {
    // Taken before sending. If it were read afterwards, the frame might already be counted and the
    // wait below would never see growth.
    const size_t before = net_.Written().size();
    uint32_t serial = 0;
    // An early return leaves gResentWritten false, which the test then reports as a failure.
    if (Send(&serial, kUserType + 1, 2, "again", true) != 0) return;
    std::unique_lock<std::mutex> lock(net_.mu);
    // Five seconds stay well below kDeadline, so if the send thread is blocked this wait gives up
    // before the test's own waits on the receive thread do.
    gResentWritten = net_.cv.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return net_.written.size() > before; });
  }

 protected:

  // Order matters: members are destroyed in reverse, so core_ goes first, while the clock and the
  // network it points to still exist.
  ManualClock clock_;
  FakeNetwork net_;
  std::shared_ptr<CaptureSink> sink_;
  std::unique_ptr<ServiceCore> core_;
};

TEST_F(ServiceCoreTest, ChecksConnectionBeforeLogin) {
  // The offline rows without a login expect NOT_CONNECTED, which fixes the order of the two
  // checks. The library's own type passes before login is complete, while the heartbeat and task
  // types are refused even with everything up.
  const struct {
    bool connected;
    LoginStatus status;
    uint32_t msgType;
    int expected;
  } cases[] = {
      {false, LOGIN_STATUS_SUCCESS, kUserType, TRANSPORT_ERR_NOT_CONNECTED},
      {false, LOGIN_STATUS_NO, kUserType, TRANSPORT_ERR_NOT_CONNECTED},
      {false, LOGIN_STATUS_NO, kMsgTypeTransportSdk, TRANSPORT_ERR_NOT_CONNECTED},
      {true, LOGIN_STATUS_NO, kUserType, TRANSPORT_ERR_NOT_LOGIN},
      {true, LOGIN_STATUS_LOGINING, kUserType, TRANSPORT_ERR_NOT_LOGIN},
      {true, LOGIN_STATUS_LOGINING, kMsgTypeTransportSdk, TRANSPORT_OK},
      {true, LOGIN_STATUS_SUCCESS, kUserType, TRANSPORT_OK},
      {true, LOGIN_STATUS_SUCCESS, kMsgTypeHeartBeat, TRANSPORT_ERR_INVALID_PARAMS},
      {true, LOGIN_STATUS_SUCCESS, kMsgTypeTask, TRANSPORT_ERR_INVALID_PARAMS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.connected << "/" << c.status << "/" << c.msgType);
    net_.connected = c.connected;
    net_.status = c.status;
    // Reset for each row, so a nonzero value afterwards can only have been assigned by this call.
    uint32_t serial = 0;
    EXPECT_EQ(c.expected, Send(&serial, c.msgType, 2, "x", false));
    EXPECT_EQ(c.expected == TRANSPORT_OK, serial != 0) << "serial assigned only when queued";
  }
  // A null serial pointer leaves nowhere to return the number and is refused as a parameter error.
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS,
            core_->SerializeSendMsg(nullptr, "T", kUserType, 0, "x", 1, nullptr, false, 0, nullptr,
                                    false, nullptr, nullptr));
}

TEST_F(ServiceCoreTest, SerialNumbers) {
  uint32_t a = 0, b = 0, chosen = 777;
  ASSERT_EQ(0, Send(&a, kUserType, 2, "a", false));
  ASSERT_EQ(0, Send(&b, kUserType, 2, "b", false));
  EXPECT_EQ(a + 1, b);
  // A nonzero number supplied by the caller is kept and does not come from the counter.
  ASSERT_EQ(0, Send(&chosen, kUserType, 2, "c", false));
  EXPECT_EQ(777u, chosen);
  // Frames leave in queue order, so once three are written the last one is the request numbered
  // 777.
  ASSERT_TRUE(WaitWritten(3));
  EXPECT_EQ(777u, LastWritten().header().serialnumber());

  // The seed acts as the last number handed out: the next is 0xFFFFFFFF, and the one after that
  // would wrap to 0 but becomes 1.
  core_->SeedSerialCounter(0xFFFFFFFEu);
  EXPECT_EQ(0xFFFFFFFFu, core_->GetNextSerialNumber());
  EXPECT_EQ(1u, core_->GetNextSerialNumber()) << "0 marks a server push and is skipped";

  // The order is circular. From 0xFFFFFFF0 to 3 is a step of 19 modulo 2^32, so the large number
  // comes before the small one; the opposite way is almost a full circle. Equal numbers are not
  // before each other.
  const struct {
    uint32_t a, b;
    bool before;
  } order[] = {{1, 2, true}, {2, 1, false}, {5, 5, false}, {0xFFFFFFF0u, 3, true},
               {3, 0xFFFFFFF0u, false}};
  for (const auto& c : order) EXPECT_EQ(c.before, SerialBefore(c.a, c.b)) << c.a << " " << c.b;
}

TEST_F(ServiceCoreTest, BuildsTheFrame) {
  uint32_t serial = 0;
  // Each text argument has a different value, so two swapped header or body fields cannot pass
  // unnoticed.
  ASSERT_EQ(0, core_->SerializeSendMsg(&serial, "TR", kUserType, 4, "body", 4, "rt", false, 0,
                                       nullptr, false, "dest", "targets"));
  ASSERT_TRUE(WaitWritten(1));
  const comm::MsgLite m = LastWritten();
  EXPECT_EQ(kUserType, m.header().msgtype());
  EXPECT_EQ(serial, m.header().serialnumber());
  EXPECT_EQ("rt", m.header().protorouter());
  EXPECT_EQ("dest", m.header().protodestid());
  EXPECT_EQ("TR", m.header().traceid());
  EXPECT_EQ(0u, m.header().compressed());
  EXPECT_EQ(4u, m.body().subtype());
  EXPECT_EQ("body", m.body().data());
  EXPECT_EQ("targets", m.body().targetids());
}

TEST_F(ServiceCoreTest, CompressionRoundTrip) {
  // A fixed seed gives the same noise on each run.
  std::mt19937 rng(7);
  std::string noise(2000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // One input that shrinks well, one that cannot shrink and one of a single byte, to show that
  // packing does not depend on a gain.
  const std::string inputs[] = {std::string(5000, 'a') + "{\"k\":1}", noise, "z"};
  for (const std::string& input : inputs) {
    uint32_t serial = 0;
    const size_t before = net_.Written().size();
    ASSERT_EQ(0, Send(&serial, kUserType, 2, input, false, nullptr, true));
    ASSERT_TRUE(WaitWritten(before + 1));
    const comm::MsgLite m = LastWritten();
    EXPECT_EQ(1u, m.header().compressed());
    const std::string& packed = m.body().data();
    std::string out(input.size(), '\0');
    // Holds the buffer's capacity on the way in and the unpacked length on the way out. The packed
    // data is not relied on to state its own size, so the buffer is sized from the input.
    uLongf outLength = out.size();
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLength,
                               reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    EXPECT_EQ(input, out.substr(0, outLength));
    if (input == noise) {
      // Random bytes only gain zlib's header and checksum, so the result is longer than 2000
      // bytes. It is sent packed all the same, with the flag set.
      EXPECT_GT(packed.size(), input.size());
    }
  }
}

TEST_F(ServiceCoreTest, ResponseCodesAndUserdata) {
  // 200 and a missing reason both become code 0; any other reason in the table is passed on
  // unchanged.
  const struct {
    bool hasReason;
    uint32_t reason;
    int code;
  } cases[] = {{true, 200, 0}, {true, 500, 500}, {false, 0, 0}, {true, 100019, 100019}};
  int marker = 0;
  // Each round adds one written frame and one record, so a single counter serves both waits.
  size_t expected = 0;
  for (const auto& c : cases) {
    uint32_t serial = 0;
    ASSERT_EQ(0, Send(&serial, kUserType, 2, "req", true, &marker));
    ASSERT_TRUE(WaitWritten(++expected));
    // Built by hand because ReplyFrame cannot leave out the reason or set extvalue.
    comm::MsgLite reply;
    reply.mutable_header()->set_msgtype(kUserType);
    reply.mutable_header()->set_serialnumber(serial);
    if (c.hasReason) reply.mutable_header()->set_reason(c.reason);
    reply.mutable_header()->set_traceid("RT");
    reply.mutable_body()->set_subtype(2);
    // The length is explicit, two control bytes plus seven letters, because a plain C string would
    // end at the leading zero.
    reply.mutable_body()->set_data(std::string("\0\1payload", 9));
    reply.mutable_body()->set_extvalue(-5);
    core_->onMessageRecvV2(MakeFrame(reply));
    ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(expected));
    const Recorded r = RouteRecorder::Instance().Records().back();
    EXPECT_EQ(serial, r.serialNumber);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(&marker, r.userdata);
    EXPECT_EQ(std::string("\0\1payload", 9), r.data);
    EXPECT_EQ(-5, r.extValue);
    EXPECT_EQ("RT", r.traceId);
    EXPECT_EQ("", r.desc);
  }
  // Neither count is polled, so the entry and its userdata must already be gone when the route
  // callback runs.
  EXPECT_EQ(0u, core_->PendingCount());
  EXPECT_EQ(0u, core_->UserdataCount()) << "userdata is dropped once answered";
}

TEST_F(ServiceCoreTest, NotificationsAndUnknownTypes) {
  int marker = 0;
  uint32_t serial = 0;
  // Leaves a request with userdata pending, so the push below would expose a match made by type
  // alone.
  ASSERT_EQ(0, Send(&serial, kUserType, 2, "req", true, &marker));
  core_->onMessageRecvV2(ReplyFrame(kUserType, 0, 9, 0, "push"));
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));
  const Recorded r = RouteRecorder::Instance().Records().back();
  EXPECT_EQ(0u, r.serialNumber);
  EXPECT_EQ(nullptr, r.userdata);
  EXPECT_EQ("push", r.data);

  // Types run from 0 to 1023: 1024 is refused here and 1023 is accepted on the next line.
  EXPECT_EQ(TRANSPORT_ERR_INVALID_PARAMS, core_->RegisterRouteMessageModule(1024, &RouteRecorder::Callback));
  EXPECT_EQ(0, core_->RegisterRouteMessageModule(1023, &RouteRecorder::Callback));
  core_->onMessageRecvV2(ReplyFrame(5000, 0, 1, 0));
  core_->onMessageRecvV2(ReplyFrame(1024, 0, 1, 0));
  core_->onMessageRecvV2(ReplyFrame(31, 0, 1, 0));
  core_->onMessageRecvV2(ReplyFrame(0, 0, 1, 0));
  // Sent last and the only one of the five with a route. When it arrives, the four before it have
  // been handled and their log lines are in place.
  core_->onMessageRecvV2(ReplyFrame(1023, 0, 1, 0));
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(2));
  SyncRecv();
  EXPECT_EQ(2u, RouteRecorder::Instance().Records().size());
  EXPECT_EQ(1023u, RouteRecorder::Instance().Records().back().msgType);
  EXPECT_TRUE(sink_->Contains("Not Found MsgType 5000 Register, Internal Exception"));
  EXPECT_TRUE(sink_->Contains("Not Found MsgType 1024 Register, Internal Exception"));
  EXPECT_TRUE(sink_->Contains("Not Found MsgType 31 Register, Internal Exception"));
  EXPECT_TRUE(sink_->Contains("Server Internal Error, Msglite Not Set MsgType"));

  // Unregistering clears the slot.
  EXPECT_EQ(0, core_->RegisterRouteMessageModule(kUserType, nullptr));
  // With its route cleared the type is treated as unknown, so the record count has to stay at 2.
  core_->onMessageRecvV2(ReplyFrame(kUserType, 0, 1, 0));
  SyncRecv();
  EXPECT_EQ(2u, RouteRecorder::Instance().Records().size());
}

TEST_F(ServiceCoreTest, TimeOutsAfterFiveAndTenSeconds) {
  // Time-outs are reported only once a login serial number is set; with 0 they are dropped
  // silently.
  core_->SetLoginSerialNumber(1);
  int marker = 0;
  uint32_t normal = 0, login = 0;
  ASSERT_EQ(0, Send(&normal, kUserType, 2, "req", true, &marker, false, "NORMALTRACE"));
  // Same message type as the first request: here the sub type alone brings the longer limit of 10
  // s.
  ASSERT_EQ(0, Send(&login, kUserType, kSubTypeLogin, "req", true));
  ASSERT_TRUE(WaitWritten(2));
  // The send thread files the entries. Moving the clock before both exist would shorten their
  // measured age.
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 2; }));

  // The scan runs at most every 200 ms, so the steps below are above that.
  AdvanceAndScan(4799);
  EXPECT_TRUE(RouteRecorder::Instance().Records().empty());
  // 4799 + 201 = 5000, and the request is reported at exactly that age, so the limit is inclusive.
  AdvanceAndScan(201);  // 5000 ms
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));
  Recorded r = RouteRecorder::Instance().Records()[0];
  EXPECT_EQ(normal, r.serialNumber);
  EXPECT_EQ(TRANSPORT_ERR_TIMEOUT, r.code);
  EXPECT_EQ("traceid:NORMALTRACE", r.desc);
  EXPECT_EQ("NORMALTRACE", r.traceId);
  EXPECT_EQ(&marker, r.userdata);
  // A time-out carries a null data pointer, not an empty payload.
  EXPECT_TRUE(r.dataNull);

  // 5000 + 4798 + 201 = 9999, one short of the login limit. The split keeps both steps above the
  // scan interval and the last scan right at the edge.
  AdvanceAndScan(4798);
  AdvanceAndScan(201);  // 9999 ms
  EXPECT_EQ(1u, RouteRecorder::Instance().Records().size());
  // Reaches 10200 ms, past the limit, with a step large enough for the scan to run.
  AdvanceAndScan(201);
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(2));
  EXPECT_EQ(login, RouteRecorder::Instance().Records()[1].serialNumber);
  EXPECT_EQ(TRANSPORT_ERR_TIMEOUT, RouteRecorder::Instance().Records()[1].code);

  // A late reply finds no pending entry and is dropped.
  core_->onMessageRecvV2(ReplyFrame(kUserType, normal, 2, 200));
  // Being dropped leaves nothing to wait for, so the marker has to prove that the reply was
  // handled.
  SyncRecv();
  EXPECT_EQ(2u, RouteRecorder::Instance().Records().size());
  EXPECT_TRUE(sink_->Contains("RecvMsg Thread Response Not Found Client Cache, MayBe TimeOut"));
  EXPECT_EQ(0u, core_->UserdataCount());
}

TEST_F(ServiceCoreTest, NoTimeOutReportWithoutLoginSerial) {
  int marker = 0;
  uint32_t serial = 0;
  ASSERT_EQ(0, Send(&serial, kUserType, 2, "req", true, &marker));
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 1; }));
  // Past the 5 s limit. The entry and its userdata are removed as usual and only the report is
  // missing.
  AdvanceAndScan(6000);
  EXPECT_TRUE(RouteRecorder::Instance().Records().empty());
  EXPECT_EQ(0u, core_->PendingCount());
  EXPECT_EQ(0u, core_->UserdataCount());

  // Without the check flag there is no pending entry at all.
  core_->SetLoginSerialNumber(1);
  // Without this reset the second request would go out under the first one's number.
  serial = 0;
  ASSERT_EQ(0, Send(&serial, kUserType, 2, "req", false, &marker));
  // The first request is still counted, hence 2.
  ASSERT_TRUE(WaitWritten(2));
  EXPECT_EQ(0u, core_->PendingCount());
  // With no reply expected, the userdata is released on the send side. This can come after the
  // frame is recorded, so it is polled.
  EXPECT_TRUE(Eventually([&] { return core_->UserdataCount() == 0; }));
}

TEST_F(ServiceCoreTest, StaleLogoutRepliesAreDropped) {
  // The library's own message type may be sent in this state, so the logout and login requests
  // below are accepted.
  net_.status = LOGIN_STATUS_NO;
  int marker = 0;
  uint32_t logout = 0;
  ASSERT_EQ(0, Send(&logout, kMsgTypeTransportSdk, kSubTypeLogout, "", true, &marker));
  core_->SetLogoutSerialNumber(logout);
  core_->SetLoginSerialNumber(0);
  uint32_t newer = 0;
  ASSERT_EQ(0, Send(&newer, kMsgTypeTransportSdk, kSubTypeLogin, "x", true));
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 2; }));
  // From here on the login number is the lower bound: a reply to the library's own type with an
  // older number belongs to an overtaken session.
  core_->SetLoginSerialNumber(newer);

  // The reply to the overtaken logout is dropped; the login reply goes through.
  core_->onMessageRecvV2(ReplyFrame(kMsgTypeTransportSdk, logout, kSubTypeLogout, 200));
  // Posted after the stale reply, so when this one is recorded the logout has already been judged.
  core_->onMessageRecvV2(ReplyFrame(kMsgTypeTransportSdk, newer, kSubTypeLogin, 200));
  ASSERT_TRUE(net_.Wait([&] { return net_.sdkMessages.size() >= 1; }));
  SyncRecv();
  ASSERT_EQ(1u, net_.sdkMessages.size());
  EXPECT_EQ(newer, net_.sdkMessages[0].serialNumber);
  // The login was sent without userdata; a non-null value would mean the logout's marker had been
  // attached to it.
  EXPECT_EQ(nullptr, net_.sdkMessages[0].userdata);
  EXPECT_TRUE(sink_->Contains("min serialnum:" + std::to_string(newer)));
  EXPECT_EQ(0u, core_->UserdataCount()) << "a dropped reply takes its userdata along";

  // Its time-out is suppressed as well, while a newer request still times out.
  uint32_t logout2 = 0;
  ASSERT_EQ(0, Send(&logout2, kMsgTypeTransportSdk, kSubTypeLogout, "", true));
  core_->SetLogoutSerialNumber(logout2);
  uint32_t login2 = 0;
  ASSERT_EQ(0, Send(&login2, kMsgTypeTransportSdk, kSubTypeLogin, "x", true));
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 2; }));
  core_->SetLoginSerialNumber(login2);
  // This is the full login limit, so the login expires, and a report for the older logout would
  // have shown up alongside it.
  AdvanceAndScan(10000);
  ASSERT_TRUE(net_.Wait([&] { return net_.sdkMessages.size() >= 2; }));
  SyncRecv();
  ASSERT_EQ(2u, net_.sdkMessages.size());
  EXPECT_EQ(login2, net_.sdkMessages[1].serialNumber);
  EXPECT_EQ(TRANSPORT_ERR_TIMEOUT, net_.sdkMessages[1].code);
}

TEST_F(ServiceCoreTest, StaleRulesHoldAcrossTheWrap) {
  net_.status = LOGIN_STATUS_NO;
  // Traced: logout gets 0xFFFFFFFE and login 0xFFFFFFFF. The extra call skips 0 and uses up 1, so
  // wrapped becomes 2.
  core_->SeedSerialCounter(0xFFFFFFFDu);
  uint32_t logout = 0, login = 0;
  ASSERT_EQ(0, Send(&logout, kMsgTypeTransportSdk, kSubTypeLogout, "", true));
  ASSERT_EQ(0, Send(&login, kMsgTypeTransportSdk, kSubTypeLogin, "", true));
  core_->GetNextSerialNumber();
  uint32_t wrapped = 0;
  ASSERT_EQ(0, Send(&wrapped, kMsgTypeTransportSdk, kSubTypeLogin, "", true));
  // A plain comparison would now rank the logout as the newer number and let its reply through;
  // only the circular order gets this right.
  ASSERT_LT(wrapped, logout) << "the counter wrapped";
  core_->SetLogoutSerialNumber(logout);
  core_->SetLoginSerialNumber(wrapped);
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 3; }));
  core_->onMessageRecvV2(ReplyFrame(kMsgTypeTransportSdk, logout, kSubTypeLogout, 200));
  core_->onMessageRecvV2(ReplyFrame(kMsgTypeTransportSdk, wrapped, kSubTypeLogin, 200));
  ASSERT_TRUE(net_.Wait([&] { return net_.sdkMessages.size() >= 1; }));
  SyncRecv();
  // The middle login never gets a reply and stays pending, so the one message must be the reply to
  // wrapped.
  ASSERT_EQ(1u, net_.sdkMessages.size());
  EXPECT_EQ(wrapped, net_.sdkMessages[0].serialNumber);
}

TEST_F(ServiceCoreTest, StaleTimeOutsAcrossTheWrap) {
  net_.status = LOGIN_STATUS_NO;
  // Puts the wrap exactly between the two requests: the logout gets 0xFFFFFFFF and the login 1.
  core_->SeedSerialCounter(0xFFFFFFFEu);
  uint32_t logout = 0, login = 0;
  ASSERT_EQ(0, Send(&logout, kMsgTypeTransportSdk, kSubTypeLogout, "", true));
  ASSERT_EQ(0, Send(&login, kMsgTypeTransportSdk, kSubTypeLogin, "", true));
  ASSERT_EQ(0xFFFFFFFFu, logout);
  ASSERT_EQ(1u, login) << "the counter wrapped past 0";
  core_->SetLogoutSerialNumber(logout);
  core_->SetLoginSerialNumber(login);
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 2; }));
  AdvanceAndScan(10001);
  ASSERT_TRUE(net_.Wait([&] { return !net_.sdkMessages.empty(); }));
  SyncRecv();
  ASSERT_EQ(1u, net_.sdkMessages.size()) << "the overtaken logout times out silently";
  EXPECT_EQ(login, net_.sdkMessages[0].serialNumber);
  EXPECT_EQ(TRANSPORT_ERR_TIMEOUT, net_.sdkMessages[0].code);
  // Suppressing the report does not keep the entry: the silent logout is removed as well.
  EXPECT_EQ(0u, core_->PendingCount());
}

TEST_F(ServiceCoreTest, WriteFailureIsReported) {
  core_->SetLoginSerialNumber(1);
  net_.sendResult = TRANSPORT_ERR_NOT_CONNECTED;
  int marker = 0;
  uint32_t serial = 0;
  // Sending still returns 0, because that only means queued. The write fails later and is reported
  // through the callback.
  ASSERT_EQ(0, Send(&serial, kUserType, 2, "req", true, &marker));
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));
  const Recorded r = RouteRecorder::Instance().Records()[0];
  EXPECT_EQ(TRANSPORT_ERR_SEND, r.code);
  EXPECT_EQ(serial, r.serialNumber);
  EXPECT_EQ(&marker, r.userdata);
  // The report comes from another thread, so a callback must not assume that it runs on the
  // caller's.
  EXPECT_NE(std::this_thread::get_id(), r.thread);
  // Not polled: the entry has to be gone before the failure is reported, or a time-out could
  // report the same request again.
  EXPECT_EQ(0u, core_->PendingCount());
  EXPECT_TRUE(Eventually([&] { return core_->UserdataCount() == 0; }));

  // The library's own type goes to the network manager; a dropped write task
  // (broken promise) counts as a failed write.
  net_.sendResult = 0;
  // The fake throws before it records anything, so there is no write to wait for; the report
  // itself is the signal.
  net_.throwOnSend = true;
  uint32_t login = 0;
  ASSERT_EQ(0, Send(&login, kMsgTypeTransportSdk, kSubTypeLogin, "x", true));
  ASSERT_TRUE(net_.Wait([&] { return !net_.sdkMessages.empty(); }));
  EXPECT_EQ(TRANSPORT_ERR_SEND, net_.sdkMessages[0].code);
  EXPECT_EQ(login, net_.sdkMessages[0].serialNumber);
}

// Frames queued behind a busy send thread go out in one write; a task ends
// the batch and runs after the reports of the frames before it.
TEST_F(ServiceCoreTest, QueuedFramesShareOneWrite) {
  for (const int result : {TRANSPORT_OK, TRANSPORT_ERR_NOT_CONNECTED}) {
    SCOPED_TRACE(result);
    RouteRecorder::Instance().Clear();
    core_->SetLoginSerialNumber(1);
    size_t writesBefore;
    {
      std::lock_guard<std::mutex> lock(net_.mu);
      // The core and the list of calls carry over into the second round, so positions are taken
      // relative to this mark.
      writesBefore = net_.writes.size();
      net_.written.clear();
      net_.heartBeatSendErrors.clear();
    }
    net_.sendResult = result;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Holds the send thread until the gate opens, so everything queued meanwhile piles up behind
    // it. The task owns a copy of the shared future, which keeps the state alive even if the test
    // returns early.
    core_->PostSendTask([opened] { opened.wait_for(kDeadline); });

    int markers[5] = {};
    std::vector<uint32_t> serials;
    auto request = [&](int i) {
      uint32_t serial = 0;
      ASSERT_EQ(0, Send(&serial, kUserType, 2, "req" + std::to_string(i), true, &markers[i]));
      serials.push_back(serial);
    };
    // The queue becomes three requests, a heartbeat, the task and two more requests. The task is
    // the only reason for a second write.
    for (int i = 0; i < 3; ++i) request(i);
    core_->PostHeartBeat();
    std::atomic<size_t> writesSeenByTask{0};
    std::atomic<size_t> reportsSeenByTask{0};
    std::atomic<bool> taskRan{false};
    core_->PostSendTask([&] {
      {
        std::lock_guard<std::mutex> lock(net_.mu);
        // Must be 1 when the task runs: the batch before it has been written and the two requests
        // behind it have not.
        writesSeenByTask = net_.writes.size() - writesBefore;
      }
      reportsSeenByTask = RouteRecorder::Instance().Records().size();
      taskRan = true;
    });
    for (int i = 3; i < 5; ++i) request(i);
    gate.set_value();

    // A write is recorded before SendData returns, so this does not yet mean that failures were
    // reported. SyncSend below covers that.
    ASSERT_TRUE(net_.Wait([&] { return net_.writes.size() >= writesBefore + 2; }));
    SyncSend();
    ASSERT_TRUE(taskRan);
    EXPECT_EQ(1u, writesSeenByTask);
    std::vector<std::vector<std::vector<uint8_t>>> writes;
    {
      std::lock_guard<std::mutex> lock(net_.mu);
      writes.assign(net_.writes.begin() + static_cast<long>(writesBefore), net_.writes.end());
    }
    ASSERT_EQ(2u, writes.size());
    ASSERT_EQ(4u, writes[0].size()) << "three requests and the heartbeat";
    ASSERT_EQ(2u, writes[1].size());
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x00, 0x00}), writes[0][3]);
    // Drops the heartbeat, which has no serial number, and joins the rest to compare them with the
    // order of sending.
    std::vector<std::vector<uint8_t>> requests(writes[0].begin(), writes[0].begin() + 3);
    requests.insert(requests.end(), writes[1].begin(), writes[1].end());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(serials[i], DecodeWritten(requests[i]).header().serialnumber()) << i;
    }

    if (result == TRANSPORT_OK) {
      // A successful write produces no report; the five requests stay pending until the replies
      // below.
      EXPECT_EQ(0u, reportsSeenByTask);
      EXPECT_EQ(5u, core_->PendingCount());
      EXPECT_TRUE(RouteRecorder::Instance().Records().empty());
      EXPECT_TRUE(net_.heartBeatSendErrors.empty());
      // Answers all five, so the second round starts with nothing pending.
      for (uint32_t serial : serials) core_->onMessageRecvV2(ReplyFrame(kUserType, serial, 2, 200));
      ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(5));
    } else {
      // Every request of a failed batch hears the failure, in order, before
      // the task behind the batch runs.
      ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(5));
      // The three requests of the failed batch were reported before the task ran, and the two
      // behind it were not yet written.
      EXPECT_EQ(3u, reportsSeenByTask);
      const auto records = RouteRecorder::Instance().Records();
      ASSERT_EQ(5u, records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(serials[i], records[i].serialNumber) << i;
        EXPECT_EQ(TRANSPORT_ERR_SEND, records[i].code) << i;
        EXPECT_EQ(&markers[i], records[i].userdata) << i;
      }
      EXPECT_EQ(0u, core_->PendingCount());
      std::lock_guard<std::mutex> lock(net_.mu);
      // The heartbeat shares the fate of its batch but is reported to the network manager with a
      // failure count, not through a route.
      EXPECT_EQ((std::vector<int>{1}), net_.heartBeatSendErrors);
    }
  }
}

TEST_F(ServiceCoreTest, BatchesAreBounded) {
  struct Case {
    size_t frames;
    size_t bodyBytes;
    std::vector<size_t> framesPerWrite;
  };
  // Two such bodies fill the byte bound exactly, and the bytes added around them push a pair over
  // it, so each frame goes out alone.
  const size_t big = kSendBatchMaxBytes / 2;
  const std::vector<Case> cases = {
      {kSendBatchMaxFrames + 6, 10, {kSendBatchMaxFrames, 6}},
      {3, big, {1, 1, 1}},          // two would pass the byte bound
      {1, 2 * kSendBatchMaxBytes, {1}},  // a frame over the bound goes alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    size_t writesBefore;
    {
      std::lock_guard<std::mutex> lock(net_.mu);
      writesBefore = net_.writes.size();
    }
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    core_->PostSendTask([opened] { opened.wait_for(kDeadline); });
    const std::string body(c.bodyBytes, 'x');
    for (size_t i = 0; i < c.frames; ++i) {
      uint32_t serial = 0;
      // Unchecked, so the frames leave no pending entries behind for the next case.
      ASSERT_EQ(0, Send(&serial, kUserType, 2, body, false));
    }
    gate.set_value();
    // Its task is queued behind all the frames, so when it returns each batch of this case has
    // been written.
    SyncSend();
    std::vector<size_t> framesPerWrite;
    {
      std::lock_guard<std::mutex> lock(net_.mu);
      for (size_t i = writesBefore; i < net_.writes.size(); ++i) {
        framesPerWrite.push_back(net_.writes[i].size());
      }
    }
    EXPECT_EQ(c.framesPerWrite, framesPerWrite);
  }
}

TEST_F(ServiceCoreTest, HeartBeats) {
  ASSERT_EQ(0, core_->PostHeartBeat());
  ASSERT_TRUE(WaitWritten(1));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x00, 0x00}), net_.Written()[0]);
  // A heartbeat is not a pending request; its answer is tracked by the checker instead.
  EXPECT_EQ(0u, core_->PendingCount());

  net_.sendResult = -1;
  core_->PostHeartBeat();
  core_->PostHeartBeat();
  // Both failures must be in before the result changes, or a heartbeat still in the queue would
  // succeed.
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatSendErrors.size() == 2; }));
  net_.sendResult = 0;
  core_->PostHeartBeat();
  // Failed writes do not count as written, so 2 means the first heartbeat and this one.
  ASSERT_TRUE(WaitWritten(2));
  net_.sendResult = -1;
  core_->PostHeartBeat();
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatSendErrors.size() == 3; }));
  EXPECT_EQ((std::vector<int>{1, 2, 1}), net_.heartBeatSendErrors) << "a success resets the count";
  EXPECT_TRUE(RouteRecorder::Instance().Records().empty());

  // The reply 02 00 00 feeds the checker; other three-byte frames decode.
  core_->onMessageRecvV2({0x02, 0x00, 0x00});
  // Differs from the heartbeat reply in the middle byte only, so recognition has to compare more
  // than length and first byte. It decodes to a message without a type.
  core_->onMessageRecvV2({0x02, 0x12, 0x00});
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatReplies == 1; }));
  SyncRecv();
  EXPECT_TRUE(sink_->Contains("Server Internal Error, Msglite Not Set MsgType"));
  EXPECT_TRUE(RouteRecorder::Instance().Records().empty());
}

TEST_F(ServiceCoreTest, HeartBeatTimeOutReachesTheNetworkManager) {
  // Shortens the limit to 3000 ms, which the steps below are measured against.
  core_->SetHeartBeatTimeout(3000);
  core_->SetHeartBeatCheck(true);
  AdvanceAndScan(1000);  // login serial 0: the checker is not consulted
  core_->SetLoginSerialNumber(1);
  AdvanceAndScan(1000);  // first check starts the clock
  // The write has to be later than the moment the first check recorded, or it would not count as
  // unanswered.
  clock_.Advance(1);
  ASSERT_EQ(0, core_->PostHeartBeat());
  ASSERT_TRUE(WaitWritten(1));
  // WaitWritten can return while the write call is still running. The send time is stamped after
  // it, so the clock must not move yet.
  SyncSend();
  // Makes 1 + 2998 = 2999 ms since the first check, one short of the limit.
  AdvanceAndScan(2998);
  EXPECT_EQ(0, net_.heartBeatTimeouts);
  // Now 3999 ms without a reply, so the time-out is due.
  AdvanceAndScan(1000);
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatTimeouts == 1; }));
  AdvanceAndScan(10000);
  EXPECT_EQ(1, net_.heartBeatTimeouts) << "silent until enabled again";
}

TEST(HeartBeatCheckerTest, Table) {
  ManualClock clock;
  HeartBeatChecker checker(clock.Function());
  checker.SetNames("hb-test|trans", "T");
  enum Op { kCheck, kSend, kRecv, kAdvance, kEnable, kDisable };
  // The limit counts from the last reply, not from the write. After the first kRecv, kSend adds 1
  // ms and the steps add 4998, which makes 4999 and no time-out; one more gives 5000 and reports.
  // Only kCheck rows use result.
  const struct {
    Op op;
    int64_t value;
    bool result;
  } steps[] = {
      {kCheck, 0, false},      // first check only starts the clock
      {kAdvance, 10000, false}, {kCheck, 0, false},  // nothing written since the reply
      {kRecv, 0, false},       {kSend, 0, false},       {kAdvance, 4998, false},
      {kCheck, 0, false},      {kAdvance, 1, false},    {kCheck, 0, true},  // 5000 ms limit
      {kAdvance, 5000, false}, {kCheck, 0, false},      // disabled after reporting
      {kEnable, 0, false},     {kCheck, 0, false},      // re-enabled: first check again
      {kSend, 0, false},       {kAdvance, 6000, false}, {kRecv, 0, false},
      {kCheck, 0, false},      // replied
      {kDisable, 0, false},    {kSend, 0, false},       {kAdvance, 9000, false},
      {kCheck, 0, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    // Names the failing row, since a wrong state usually comes from an earlier step.
    SCOPED_TRACE(i++);
    switch (s.op) {
      case kCheck: EXPECT_EQ(s.result, checker.IsHeartBeatTimeout()); break;
      // The extra millisecond here and for kRecv keeps the two stamps distinct, so it is clear
      // which came last.
      case kSend: clock.Advance(1); checker.UpdateSendTime(); break;
      case kRecv: clock.Advance(1); checker.UpdateRecvTime(); break;
      case kAdvance: clock.Advance(s.value); break;
      case kEnable: checker.SetEnable(true); break;
      case kDisable: checker.SetEnable(false); break;
    }
  }
}

TEST_F(ServiceCoreTest, OwnThreadNeverBlocksOnItsFullQueue) {
  constexpr int kMessages = 10240 + 100;
  std::atomic<int> refused{0};
  // The task fills the queue that its own thread drains. Nothing is taken off while it runs, so a
  // post that waited for room would wait forever.
  core_->PostSendTask([&] {
    for (int i = 0; i < kMessages; ++i) {
      uint32_t serial = 0;
      // Turning messages away would also avoid the deadlock, so refusals are counted and must be
      // zero.
      if (Send(&serial, kUserType, 2, "x", false) != 0) ++refused;
    }
  });
  EXPECT_TRUE(WaitWritten(kMessages)) << "the send thread deadlocked on its own queue";
  EXPECT_EQ(0, refused.load());

  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  // The same for the receive thread: the outer task posts to the queue that cannot move until it
  // returns.
  core_->PostRecvTask(
      [&] {
        for (int i = 0; i < kMessages; ++i) {
          core_->PostRecvTask(
              [&] {
                std::lock_guard<std::mutex> lock(mu);
                // Incremented under mu, so the waiter cannot miss the last change between checking
                // and going to sleep.
                ++ran;
                cv.notify_all();
              },
              0);
        }
      },
      0);
  EXPECT_TRUE(WaitUntil(mu, cv, [&] { return ran.load() == kMessages; }));
}

TEST_F(ServiceCoreTest, TaskExceptionsStayInsideTheThread) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto mark = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    cv.notify_all();
  };
  // An exception that leaves a thread's function ends the whole process, so the loop has to catch
  // it. The marker queued behind it shows that the thread carries on.
  core_->PostSendTask([] { throw std::future_error(std::future_errc::broken_promise); });
  core_->PostSendTask(mark);
  core_->PostRecvTask([] { throw std::runtime_error("boom"); }, 0);
  core_->PostRecvTask(mark, 0);
  // One marker from each thread; a count of 1 would mean that one of them had stopped.
  EXPECT_TRUE(WaitUntil(mu, cv, [&] { return done == 2; }));
}

TEST_F(ServiceCoreTest, HandlerExceptionsStayInsideTheThreads) {
  net_.throwFromHandlers = true;
  // Receive thread: the heartbeat-reply handler throws; later work still runs.
  core_->onMessageRecvV2({0x02, 0x00, 0x00});
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatReplies == 1; }));
  // The reply is counted before the handler throws, so the wait above may end too early. This
  // ensures the exception has been dealt with.
  SyncRecv();
  core_->onMessageRecvV2(ReplyFrame(kUserType, 0, 1, 0, "after"));
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));

  // Send thread: the write-failure handler of a heartbeat throws.
  net_.sendResult = -1;
  core_->PostHeartBeat();
  // The failure is recorded before the throw, so the result can be switched back without affecting
  // this heartbeat.
  ASSERT_TRUE(net_.Wait([&] { return net_.heartBeatSendErrors.size() == 1; }));
  net_.sendResult = 0;
  uint32_t serial = 0;
  ASSERT_EQ(0, Send(&serial, kUserType, 2, "x", false));
  EXPECT_TRUE(WaitWritten(1)) << "the send thread went on";
  EXPECT_TRUE(sink_->Contains("Thread handler failed"));
}

// A time-out report may send again: the send thread files the new request
// while the report is still running, so the scan must not hold the cache lock.
ServiceCoreTest* gReporter = nullptr;

int ResendFromTimeOut(TransportResponse* response) {
  // Only the first time-out sends again; without the flag each later time-out report would add
  // another request.
  if (response->code == TRANSPORT_ERR_TIMEOUT && !gResentWritten) {
    gReporter->ResendAndWait();
  }
  // Recorded after the resend, so once the test sees this record gResentWritten has its final
  // value.
  RouteRecorder::Instance().Add(Copy(response));
  return 0;
}

TEST_F(ServiceCoreTest, TimeOutReportsRunOutsideTheCacheLock) {
  // Route callbacks are plain functions without a context pointer, so the fixture is passed
  // through a global.
  gReporter = this;
  gResentWritten = false;
  ASSERT_EQ(0, core_->RegisterRouteMessageModule(kUserType + 1, &ResendFromTimeOut));
  core_->SetLoginSerialNumber(1);
  uint32_t serial = 0;
  ASSERT_EQ(0, Send(&serial, kUserType + 1, 2, "req", true));
  ASSERT_TRUE(Eventually([&] { return core_->PendingCount() == 1; }));
  // The callback runs on the receive thread, so this call returns only after the resend inside the
  // report has finished.
  AdvanceAndScan(5001);
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));
  EXPECT_TRUE(gResentWritten) << "the send thread could not file the new request during the report";
  // The expired entry has been removed and the new one starts at the current clock time, so it is
  // not due yet.
  EXPECT_EQ(1u, core_->PendingCount()) << "the request sent from the report is pending";
}

TEST_F(ServiceCoreTest, FrequentTrafficIsLoggedQuietly) {
  // Type 16 sub type 3 is logged at level 0 on the way out and in; other
  // traffic at levels 1 (queued) and 2 (written, received).
  ASSERT_EQ(0, core_->RegisterRouteMessageModule(16, &RouteRecorder::Callback));
  // Type and sub type must both match to be quiet: the second row changes only the sub type, the
  // third only the type.
  const struct {
    uint32_t msgType;
    uint32_t subType;
    const char* trace;
    int queued;
    int written;
  } cases[] = {
      {16, 3, "QUIETTRACE", spdlog::level::trace, spdlog::level::trace},
      {16, 2, "LOUDTRACE1", spdlog::level::debug, spdlog::level::info},
      {kUserType, 3, "LOUDTRACE2", spdlog::level::debug, spdlog::level::info},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    uint32_t serial = 0;
    ASSERT_EQ(0, Send(&serial, c.msgType, c.subType, "x", false, nullptr, false, c.trace));
    ASSERT_TRUE(WaitWritten(++n));
    // Ensures the send thread is done with this frame, so its line is in the sink before the level
    // is looked up.
    SyncSend();
    // Serial number 0 marks it as a notification, which is why the last check looks for the Recv
    // Notify line.
    core_->onMessageRecvV2(ReplyFrame(c.msgType, 0, c.subType, 200, "", c.trace));
    ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(n));
    // Each row has its own trace id, so LevelOf cannot pick up a line from an earlier row. A
    // missing line gives -1 and fails too.
    const std::string tag = std::string("[TAG][") + c.trace + "]";
    EXPECT_EQ(c.queued, sink_->LevelOf(tag + "SerializeSendMsg(serial_number:"));
    EXPECT_EQ(c.written, sink_->LevelOf(tag + "=>Send Request [serial_number:"));
    EXPECT_EQ(c.written, sink_->LevelOf(tag + "<=Recv Notify [serialNumber:0|"));
  }
}

TEST_F(ServiceCoreTest, RefusedRequestsDoNotLogTheirBody) {
  const struct {
    bool connected;
    LoginStatus status;
    int expected;
    const char* line;
  } cases[] = {
      {false, LOGIN_STATUS_SUCCESS, TRANSPORT_ERR_NOT_CONNECTED, "Failed, Not Network Tcp Connected"},
      {true, LOGIN_STATUS_NO, TRANSPORT_ERR_NOT_LOGIN, "Failed, User Not Login Success"},
  };
  const std::string body = "sig=SECRET-SIGNATURE";
  for (const auto& c : cases) {
    net_.connected = c.connected;
    net_.status = c.status;
    uint32_t serial = 0;
    EXPECT_EQ(c.expected, Send(&serial, kUserType, 2, body, true));
    EXPECT_TRUE(sink_->Contains(c.line));
  }
  // The log keeps the size of the body in place of its text, so a refused request can still be
  // recognized.
  EXPECT_TRUE(sink_->Contains("data:***(" + std::to_string(body.size()) + ")"));
  // The search covers all captured lines at every level, not just those about the refusal.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
}

TEST_F(ServiceCoreTest, RefusesWhatCannotBeSent) {
  uint32_t serial = 0;
  // The body alone exceeds the frame limit, so the encoding fails and the caller learns of it
  // directly, not through a callback.
  std::string huge(kMaxFrameLength + 1, 'h');
  EXPECT_EQ(TRANSPORT_ERR_ENCODE, Send(&serial, kUserType, 2, huge, true));
  // Unlike a refusal for a missing connection or login, this failure comes after the number has
  // been assigned.
  EXPECT_NE(0u, serial) << "the serial number stays with the caller";
  EXPECT_EQ(0u, core_->UserdataCount());

  // TearDown stops the core a second time.
  core_->UnInit();
  serial = 0;
  EXPECT_EQ(TRANSPORT_ERR_SEND, Send(&serial, kUserType, 2, "late", true))
      << "a stopped queue is reported, not swallowed";
}

TEST_F(ServiceCoreTest, ReceivedBytesAreLoggedBySizeOnly) {
  // The hex escape ends at the S, which is not a hex digit. The first byte therefore reads as a
  // length of 10 while 18 bytes follow.
  const std::string secret = "\x0aSECRET-TOKEN-VALUE";
  core_->onMessageRecvV2(std::vector<uint8_t>(secret.begin(), secret.end()));
  SyncRecv();
  EXPECT_TRUE(sink_->Contains("Thread Decode Failed"));
  // The logged size covers the whole buffer, including the first byte: 19 here.
  EXPECT_TRUE(sink_->Contains("***(" + std::to_string(secret.size()) + ")"));
  for (const auto& line : sink_->Lines()) EXPECT_EQ(std::string::npos, line.find("SECRET"));
}

TEST(ServiceCoreLifecycle, ReleaseFromOwnThreadDoesNotHang) {
  FakeNetwork net;
  auto core = std::make_shared<ServiceCore>("svc-self|trans", "T");
  core->SetNetwork(&net);
  core->Init();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core->PostRecvTask(
      [&] {
        // Runs on the receive thread itself, where waiting for that thread to end would mean
        // waiting for itself. done is set only after the call has come back.
        core->UnInit();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
      },
      0);
  EXPECT_TRUE(WaitUntil(mu, cv, [&] { return done; }));
  // Stopping again from outside must return as well, although the first call came from one of the
  // core's own threads.
  core->UnInit();
}

}  // namespace
}  // namespace qv_transport_sdk

namespace qv_transport_sdk {
namespace {

using namespace testing_support;

// Global so that the plain callback below can destroy the core it is being called from.
std::unique_ptr<ServiceCore> gReleasedCore;
std::atomic<int> gReleaseCallbacks{0};

int ReleaseCoreFromCallback(TransportResponse*) {
  ++gReleaseCallbacks;
  gReleasedCore.reset();  // on the receive thread, from inside a time-out report
  // Recorded after the reset, so the first record also tells the test that the destructor has
  // returned.
  RouteRecorder::Instance().Add(Recorded{});
  return 0;
}

TEST(ServiceCoreLifecycle, ReleaseInsideATimeOutReport) {
  ManualClock clock;
  FakeNetwork net;
  gReleaseCallbacks = 0;
  gReleasedCore = std::make_unique<ServiceCore>("svc-release|trans", "T", clock.Function());
  RouteRecorder::Instance().Clear();
  gReleasedCore->SetNetwork(&net);
  gReleasedCore->Init();
  gReleasedCore->RegisterRouteMessageModule(kUserType, &ReleaseCoreFromCallback);
  gReleasedCore->SetLoginSerialNumber(1);
  // Three requests expire in the same scan, so two reports are still outstanding when the first
  // one destroys the core.
  for (int i = 0; i < 3; ++i) {
    uint32_t serial = 0;
    ASSERT_EQ(0, gReleasedCore->SerializeSendMsg(&serial, "T", kUserType, 2, "x", 1, nullptr, true,
                                                 0, nullptr, false, nullptr, nullptr));
  }
  // All three must be pending before the clock moves, or fewer than three would expire together.
  ASSERT_TRUE(Eventually([&] { return gReleasedCore->PendingCount() == 3; }));
  // From here the core can vanish at any moment, so no marker task may be posted to it; its own
  // periodic scan has to notice the new time.
  clock.Advance(6000);
  ASSERT_TRUE(RouteRecorder::Instance().WaitForCount(1));
  // The other expired entries are not reported by a core that is gone.
  EXPECT_TRUE(Eventually([] { return gReleasedCore == nullptr; }));
  // Also gives a wrong second report time to appear before the count is checked, and keeps the
  // local clock and network alive meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the detached thread end
  EXPECT_EQ(1, gReleaseCallbacks.load());
}

}  // namespace
}  // namespace qv_transport_sdk
