#include "net/tcp/tcp_transport_impl.h"

#include <event2/bufferevent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "frame_codec.h"
#include "qv/test_support/access_server.h"
#include "qv/test_support/log_capture.h"
#include "tcp_test_handler.h"

namespace qv_transport_sdk {
namespace {

using qv::test_support::AccessServer;
using qv::test_support::FaultPlan;
using qv::test_support::FullBacklogListener;
using testing::RecordingHandler;
using testing::TcpReport;
using Kind = TcpReport::Kind;
using std::chrono::milliseconds;

// An upper bound for things that must happen; the waits return as soon as they do, so its length
// costs time only on failure.
constexpr milliseconds kWait{10000};
constexpr milliseconds kQuiet{500};  // a report that should not come has had its chance

// A frame is a varint length followed by that many bytes. A payload of 300 needs a two-byte prefix
// and gives 302 bytes in all; one of up to 127 needs a single prefix byte.
std::string RawFrame(uint32_t payload_size, char fill = 'f') {
  return AccessServer::Varint(payload_size) + std::string(payload_size, fill);
}

// A parse error is recorded as a non-fatal failure and the value is returned all the same, so
// callers still check its shape before indexing.
Json::Value ParseReport(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    transport_ = std::make_unique<TcpTransportImpl>("tcp-test", "tcp");
    ASSERT_TRUE(transport_->LoopRunning());
    transport_->RegisteredEvents(&handler_);
  }

  // Ends the transport while the handler it reports to and the server it talks to still exist.
  void TearDown() override { transport_.reset(); }

  std::list<ServerAddr> ServerList() { return {ServerAddr{"127.0.0.1", server_.port()}}; }

  // Connects to the access server; returns its id for the new connection.
  uint64_t Connect() {
    // Both totals are read before connecting, as a fast connect could otherwise be counted in the
    // starting value and the waits would then ask for one too many.
    const size_t connected = handler_.Count(Kind::kConnected);
    const size_t accepted = server_.AcceptedCount();
    auto list = ServerList();
    EXPECT_TRUE(transport_->ConnectServer(list));
    EXPECT_TRUE(handler_.WaitFor(Kind::kConnected, connected + 1, kWait));
    // The client can report its connection before the server has accepted it. Without this wait
    // LatestConnection could still name the previous one.
    EXPECT_TRUE(server_.WaitForAccepted(accepted + 1, kWait));
    return server_.LatestConnection();
  }

  int Send(const std::string& bytes) { return transport_->SendData(bytes.data(), static_cast<int>(bytes.size())); }

  AccessServer server_;
  RecordingHandler handler_;
  std::unique_ptr<TcpTransportImpl> transport_;
};

TEST_F(TcpTransportTest, ConnectsAndReportsBothAddresses) {
  EXPECT_FALSE(transport_->IsConnected());
  const uint64_t id = Connect();
  EXPECT_TRUE(transport_->IsConnected());
  const TcpReport r = handler_.Snapshot().at(0);
  EXPECT_EQ(r.remote_ip, "127.0.0.1");
  EXPECT_EQ(r.remote_port, server_.port());
  EXPECT_EQ(r.local_ip, "127.0.0.1");
  // Server ids start at 1 and the list at 0. The port the server sees as its peer's must be the
  // one the client reports as local.
  EXPECT_EQ(r.local_port, server_.Connections().at(id - 1).peer_port);
  // The trailing space belongs to the id; it shows up again in the log prefix.
  EXPECT_EQ(transport_->ConnectionId(), "0001 ");
}

TEST_F(TcpTransportTest, FramesTravelBothWays) {
  const uint64_t id = Connect();
  ASSERT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendOk);
  const std::string request = AccessServer::MakeFrame(20, 7, 3, "ping", 0, "TRACE");
  ASSERT_EQ(Send(request), kTcpSendOk);
  // The server answers both the heartbeat and the request, so two frames are due before anything
  // is pushed. Waiting for them here fixes the order of the three frames compared below.
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 2, kWait));
  ASSERT_TRUE(server_.Push(id, 30, 1, "pushed"));
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 3, kWait));

  const auto frames = handler_.Frames();
  EXPECT_EQ(frames[0], AccessServer::HeartbeatFrame());
  // The reply repeats the request's type, serial and data and adds the status 200. A push, in
  // contrast, carries serial 0.
  EXPECT_EQ(frames[1], AccessServer::MakeFrame(20, 7, 3, "ping", 200, "TRACE"));
  EXPECT_EQ(frames[2], AccessServer::MakeFrame(30, 0, 1, "pushed"));
  const auto got = server_.Frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].raw, request);
}

TEST_F(TcpTransportTest, WriteRightAfterConnectServerLeavesOnceConnected) {
  // Writing is not gated on the connected flag: bytes written while the
  // attempt is under way wait in the output buffer.
  auto list = ServerList();
  ASSERT_TRUE(transport_->ConnectServer(list));
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendOk);
  ASSERT_TRUE(handler_.WaitFor(Kind::kConnected, 1, kWait));
  ASSERT_TRUE(server_.WaitForFrameCount(1, kWait));
  EXPECT_EQ(server_.Frames()[0].raw, AccessServer::HeartbeatFrame());
}

TEST_F(TcpTransportTest, LargeFramesLeaveWholeAndInOrder) {
  FaultPlan deaf;
  deaf.stop_reading = true;
  // Queued before Connect, so the server does not read from this connection from its very start.
  server_.QueueConnectionFaults(deaf);
  const uint64_t id = Connect();
  // More than the sockets take while the server does not read: the rest
  // goes through the output buffer, and the frames after it wait their turn.
  std::vector<std::string> sent, echoes;
  for (size_t size : {size_t{3} << 20, size_t{10}, size_t{1} << 20, size_t{0}}) {
    std::string data(size, 'l');
    // Marks every 4096th byte with the frame's index: '0' throughout the 3 MiB frame, '2'
    // throughout the 1 MiB one. Bytes moved between or within frames then show up in the
    // comparison, which a uniform fill would hide. The empty frame gets no mark.
    for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<char>('0' + sent.size());
    const uint32_t serial = static_cast<uint32_t>(sent.size() + 1);
    sent.push_back(AccessServer::MakeFrame(40, serial, 1, data));
    echoes.push_back(AccessServer::MakeFrame(40, serial, 1, data, AccessServer::kSuccess));
    ASSERT_EQ(Send(sent.back()), kTcpSendOk);
  }
  // An empty plan lifts the fault, and the server starts to read what has piled up.
  ASSERT_TRUE(server_.SetFaults(id, FaultPlan()));
  ASSERT_TRUE(server_.WaitForFrameCount(sent.size(), kWait));
  const auto got = server_.Frames();
  ASSERT_EQ(got.size(), sent.size());
  // Compared with EXPECT_TRUE so that a mismatch does not print megabytes of frame data.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i].raw == sent[i]) << "frame " << i;
  // The echoes come back whole as well.
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, sent.size(), kWait));
  EXPECT_TRUE(handler_.Frames() == echoes);
}

TEST_F(TcpTransportTest, ByteByByteInputIsDeliveredOnceWhole) {
  FaultPlan trickle;
  trickle.byte_at_a_time = true;
  server_.QueueConnectionFaults(trickle);
  const uint64_t id = Connect();
  // A length above 127 takes two prefix bytes, so here even the prefix arrives in pieces and must
  // not be judged on its first byte alone.
  const std::string frame = RawFrame(300);
  ASSERT_TRUE(server_.SendRaw(id, frame));
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 1, kWait));
  // A second frame shows that the reader starts afresh after one it had to assemble.
  ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 2, kWait));
  const auto frames = handler_.Frames();
  ASSERT_EQ(frames[0].size(), 302u);
  EXPECT_EQ(frames[0], frame);
  EXPECT_EQ(frames[1], AccessServer::HeartbeatFrame());
}

TEST_F(TcpTransportTest, CoalescedInputIsDeliveredAsSeparateFramesInOrder) {
  FaultPlan coalesce;
  // Matches the three SendRaw calls below, whose bytes the server joins. The client has to find
  // the frame boundaries itself.
  coalesce.coalesce_frames = 3;
  server_.QueueConnectionFaults(coalesce);
  const uint64_t id = Connect();
  // The length is given because the literal alone would be taken as an empty string.
  const std::string zero("\x00", 1);
  ASSERT_TRUE(server_.SendRaw(id, RawFrame(130, 'a')));
  ASSERT_TRUE(server_.SendRaw(id, zero));
  ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 3, kWait));
  const auto frames = handler_.Frames();
  EXPECT_EQ(frames[0], RawFrame(130, 'a'));
  EXPECT_EQ(frames[1], zero);  // a zero length is a one-byte frame
  EXPECT_EQ(frames[2], AccessServer::HeartbeatFrame());
}

TEST_F(TcpTransportTest, PeerCloseReportsOnClose16) {
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.CloseConnection(id));
  ASSERT_TRUE(handler_.WaitFor(Kind::kClose, 1, kWait));
  EXPECT_EQ(handler_.Snapshot().back().code, 16);
  EXPECT_FALSE(transport_->IsConnected());
  // An orderly close by the peer is told through onClose only; a reset goes to onError with the
  // same code, 16.
  EXPECT_EQ(handler_.Count(Kind::kError), 0u);
}

TEST_F(TcpTransportTest, PeerResetReportsOnError16WithTheReport) {
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.ResetConnection(id));
  ASSERT_TRUE(handler_.WaitFor(Kind::kError, 1, kWait));
  const TcpReport r = handler_.Snapshot().back();
  EXPECT_EQ(r.code, 16);
  EXPECT_FALSE(transport_->IsConnected());
  // Compact JSON, keys in ascending order, no elapse on an established connection.
  EXPECT_EQ(r.text, "[{\"error\":16,\"message\":\"connectError\",\"remote\":\"127.0.0.1:" +
                        std::to_string(server_.port()) + "\"}]");
  const Json::Value report = ParseReport(r.text);
  ASSERT_TRUE(report.isArray());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["message"].asString(), "connectError");
  EXPECT_EQ(report[0]["error"].asInt(), 16);
  EXPECT_EQ(report[0]["remote"].asString(), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_FALSE(report[0].isMember("elapse"));
}

TEST_F(TcpTransportTest, ListenerThatClosesAtOnceGivesConnectedThenClose) {
  FaultPlan close_now;
  // The TCP handshake is complete by the time the server accepts and closes, so the client sees a
  // successful connect first and the end of the stream after it.
  close_now.on_accept = FaultPlan::OnAccept::kClose;
  server_.QueueConnectionFaults(close_now);
  auto list = ServerList();
  ASSERT_TRUE(transport_->ConnectServer(list));
  ASSERT_TRUE(handler_.WaitFor(Kind::kClose, 1, kWait));
  const auto reports = handler_.Snapshot();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, Kind::kConnected);
  EXPECT_EQ(reports[1].kind, Kind::kClose);
  EXPECT_EQ(reports[1].code, 16);
  EXPECT_FALSE(transport_->IsConnected());
}

// Each case sends a good heartbeat, a bad prefix and another good heartbeat in one piece. The
// first must be delivered and nothing after it, since a reader that has lost the length cannot
// tell where the next frame starts.
TEST_F(TcpTransportTest, BadPrefixStopsDeliveryOnThatConnection) {
  struct Case {
    const char* name;
    std::string bad;
  };
  // In a varint the high bit of a byte announces another one. Five 0xFF bytes thus never end a
  // 32-bit length, whereas the other two prefixes are well formed but give a length that is too
  // large.
  const Case cases[] = {
      {"malformed prefix", std::string(5, '\xFF')},
      {"huge length", AccessServer::Varint(0xFFFFFFFFu) + "x"},
      {"just above the maximum", AccessServer::Varint(kMaxFrameLength + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler outlives the cases, so its total is taken anew for each. With 1 frame from the
    // case before, this one waits for 2 and must not reach 3.
    const size_t before = handler_.Count(Kind::kFrame);
    const uint64_t id = Connect();
    ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame() + c.bad + AccessServer::HeartbeatFrame()));
    ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, before + 1, kWait));
    // Sent separately, so that refusal also covers input arriving after the bad prefix and not
    // just bytes read along with it.
    ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
    EXPECT_FALSE(handler_.WaitFor(Kind::kFrame, before + 2, kQuiet));
    // The connection stays until it is replaced; writing still works.
    EXPECT_TRUE(transport_->IsConnected());
    // The server may have seen heartbeats from earlier cases, so the write is recognised by one
    // more frame than before.
    const size_t seen = server_.Frames().size();
    EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendOk);
    EXPECT_TRUE(server_.WaitForFrameCount(seen + 1, kWait));
  }
  // A new connection on the same transport reads again.
  const size_t before = handler_.Count(Kind::kFrame);
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
  EXPECT_TRUE(handler_.WaitFor(Kind::kFrame, before + 1, kWait));
}

TEST_F(TcpTransportTest, BadPrefixLeavesFurtherInputInTheSocket) {
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.SendMalformedPrefix(id));
  // Far more than the socket buffers hold: a client that went on reading
  // would take it all (and keep it) within moments.
  constexpr size_t kFlood = 32u << 20;
  ASSERT_TRUE(server_.SendRaw(id, std::string(kFlood, 'z')));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(1500);
  // Leaves early if the server gets rid of all its output, which means the client kept reading;
  // the check below then fails. Otherwise the full 1500 ms pass and the unsent rest is the proof.
  while (std::chrono::steady_clock::now() < deadline && server_.PendingOutput(id) > 0) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GT(server_.PendingOutput(id), 0u);
  EXPECT_EQ(handler_.Count(Kind::kFrame), 0u);
}

TEST_F(TcpTransportTest, SendDataWithoutBufferEventReturns16) {
  // Nothing has been connected yet, so there is no buffer event to write to.
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendNoConnection);
  Connect();
  ASSERT_TRUE(transport_->CloseConnection());
  // Tasks run in order: the close has happened before this write.
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendNoConnection);
  EXPECT_FALSE(transport_->IsConnected());
  EXPECT_EQ(handler_.Count(Kind::kClose) + handler_.Count(Kind::kError), 0u);  // the handler is not told
}

TEST_F(TcpTransportTest, RefusesAnEmptyServerList) {
  std::list<ServerAddr> empty;
  EXPECT_FALSE(transport_->ConnectServer(empty));
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendNoConnection);  // no attempt was made
  EXPECT_EQ(transport_->ConnectionId(), "");
}

TEST_F(TcpTransportTest, WritingToAPeerThatLeftNeitherKillsNorReconnects) {
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.CloseConnection(id));
  ASSERT_TRUE(handler_.WaitFor(Kind::kClose, 1, kWait));
  // The first write draws a reset, later ones hit a dead socket (EPIPE).
  for (int i = 0; i < 20; ++i) {
    const int rc = Send(AccessServer::HeartbeatFrame());
    // Either result is right, depending on whether the reset has arrived by then. No-connection is
    // not accepted: the peer's close clears the connected flag but does not take the buffer event
    // away.
    EXPECT_TRUE(rc == kTcpSendOk || rc == kTcpSendFailed) << rc;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(transport_->IsConnected());
  // Only the connection made at the start was ever accepted.
  EXPECT_EQ(server_.AcceptedCount(), 1u);  // no attempt started by the write errors
}

// There is no explicit check for the signal: an unhandled SIGPIPE ends the process, so reaching
// the end of the test is the result.
TEST_F(TcpTransportTest, WritesRacingThePeersCloseNeverRaiseSigpipe) {
  // Writes from this thread while the loop has not yet seen the peer go:
  // they meet the reset socket here, not on the loop thread.
  for (int round = 0; round < 40; ++round) {
    const uint64_t id = Connect();
    // Odd rounds reset the connection, even ones close it in order, so the writes meet both ways
    // of losing a peer.
    ASSERT_TRUE(round % 2 ? server_.ResetConnection(id) : server_.CloseConnection(id));
    // Stops as soon as the loop has noticed the loss, since only writes before that point can race
    // it. The limit of 2000 bounds the round.
    for (int i = 0; i < 2000 && transport_->IsConnected(); ++i) {
      const int rc = Send(AccessServer::HeartbeatFrame());
      EXPECT_TRUE(rc == kTcpSendOk || rc == kTcpSendFailed) << rc;
    }
  }
}

TEST_F(TcpTransportTest, HandlerMayWriteFromItsOwnCallback) {
  TcpTransportImpl* transport = transport_.get();
  // Set before the loop can call it, and left in place: the loop thread reads it.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The server echoes heartbeats, so without the flag each echo would trigger another write,
  // endlessly. The lambda holds the flag by shared pointer because it stays in the handler after
  // the test body has returned.
  handler_.on_frame = [transport, sent](std::vector<char>& frame) {
    // Would wait for itself if the write were queued behind this callback.
    if (frame.size() == 3 && !sent->exchange(true)) transport->SendData("\x02\x00\x00", 3);
  };
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
  ASSERT_TRUE(server_.WaitForFrameCount(1, kWait));
  EXPECT_EQ(server_.Frames()[0].raw, AccessServer::HeartbeatFrame());
}

TEST_F(TcpTransportTest, HandlerCallsComeFromTheLoopThreadTransTcp) {
  // Shared with the callback, which can outlive this function's locals.
  auto name = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  handler_.on_frame = [name, once](std::vector<char>&) {
    char text[32] = {};
    pthread_getname_np(pthread_self(), text, sizeof(text));
    // A promise takes a value only once and throws on a second one, so later frames must not set
    // it again.
    if (!once->exchange(true)) name->set_value(text);
  };
  auto future = name->get_future();
  const uint64_t id = Connect();
  ASSERT_TRUE(server_.SendRaw(id, AccessServer::HeartbeatFrame()));
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  // The framework adds the thread's id to the name it is given.
  const std::string got = future.get();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(got.rfind("trans_tcp", 0), 0u) << got;
}

// Seventeen is the first count at which two hex digits repeat: 17 is 0x11, so the id reads 0011,
// where a decimal counter would give 0017. Each Connect is one attempt on the same transport, and
// replacing a live connection counts too.
TEST_F(TcpTransportTest, ConnectionIdCountsAttemptsInHex) {
  for (int i = 1; i <= 17; ++i) {
    Connect();
    if (i == 1) {
      EXPECT_EQ(transport_->ConnectionId(), "0001 ");
    }
  }
  EXPECT_EQ(transport_->ConnectionId(), "0011 ");
  EXPECT_TRUE(transport_->IsConnected());
}

TEST_F(TcpTransportTest, ReconnectReplacesTheOldConnection) {
  const uint64_t first = Connect();
  const uint64_t second = Connect();
  EXPECT_NE(first, second);
  // The server must see the first connection end; a new one beside it is not enough.
  EXPECT_TRUE(server_.WaitForClosed(first, kWait));
  ASSERT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendOk);
  ASSERT_TRUE(server_.WaitForFrameCount(1, kWait));
  // The write has to leave on the new connection, so the frame's connection id is compared and not
  // just its bytes.
  EXPECT_EQ(server_.Frames()[0].connection, second);
}

TEST_F(TcpTransportTest, CloseDuringARunStopsIt) {
  // Attempts to this listener neither succeed nor get refused, so the run is still under way when
  // the close comes.
  FullBacklogListener silent;
  ASSERT_TRUE(silent.Start());
  std::atomic<int> attempts{0};
  // Both times are below the 500 ms of kQuiet, so a timer that survived the close would fire
  // during the wait and show up as an attempt or a report.
  transport_->SetAttemptTimeOuts(100, 400);
  // The counter is atomic because the observer and the checks need not run on the same thread.
  transport_->SetAttemptObserver([&](const std::string&, uint16_t, int64_t, int) { ++attempts; });
  std::list<ServerAddr> list{{"127.0.0.1", silent.port()}};
  ASSERT_TRUE(transport_->ConnectServer(list));
  ASSERT_TRUE(transport_->CloseConnection());
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendNoConnection);  // after the close
  // Several attempt time-outs' worth: neither a further attempt nor a report.
  EXPECT_FALSE(handler_.WaitFor(Kind::kError, 1, kQuiet));
  // The one attempt is the one ConnectServer started before the close.
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_TRUE(handler_.Snapshot().empty());
}

TEST_F(TcpTransportTest, ConnectTimeOutIgnoresZeroAndNegative) {
  FullBacklogListener silent;
  ASSERT_TRUE(silent.Start());
  // The 400 ms set here must survive the two calls after it.
  transport_->SetConnectTimeOut(400);
  transport_->SetConnectTimeOut(0);
  transport_->SetConnectTimeOut(-5);
  std::list<ServerAddr> list{{"127.0.0.1", silent.port()}};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(transport_->ConnectServer(list));
  ASSERT_TRUE(handler_.WaitFor(Kind::kError, 1, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));  // well above what a 0 or -5 would give
  const TcpReport r = handler_.Snapshot().back();
  EXPECT_EQ(r.code, 64);
  const Json::Value report = ParseReport(r.text);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["message"].asString(), "timeOut");
  // A failure while connecting carries the time it took, unlike the report for a reset of an
  // established connection.
  EXPECT_GE(report[0]["elapse"].asInt64(), 300);
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendNoConnection);  // freed by the time-out
}

TEST_F(TcpTransportTest, LogLinesCarryTheConnectionIdAndNeverTheFrameBytes) {
  // Created before Connect so that the lines about the connection attempt are captured as well.
  qv::test_support::LogCapture log("tcp-test");
  const uint64_t id = Connect();
  const std::string secret = "sig=TOPSECRETSIGNATURE";
  ASSERT_EQ(Send(AccessServer::MakeFrame(10, 1, 1, secret)), kTcpSendOk);
  ASSERT_TRUE(server_.Push(id, 30, 1, secret));
  // One frame is the server's reply to the request and the other its push. Both contain the
  // secret, so reading is covered as well as writing.
  ASSERT_TRUE(handler_.WaitFor(Kind::kFrame, 2, kWait));
  // A frame reaching the handler does not prove that its log line is already there, so the line
  // gets a wait of its own.
  ASSERT_TRUE(log.WaitFor("read a message", kWait));
  EXPECT_TRUE(log.Contains("[tcp-0001 ] connectServer(127.0.0.1:" + std::to_string(server_.port()) +
                           ") start, timeout:3000"));
  EXPECT_TRUE(log.Contains("[tcp-0001 ] sendData success,data="));
  EXPECT_TRUE(log.Contains("onConnected(remote=>127.0.0.1:"));
  // Looks for just a part of the secret, so a log line with the frame cut short would be caught
  // too.
  EXPECT_FALSE(log.Contains("TOPSECRET"));
}

TEST_F(TcpTransportTest, NewRunDropsTheRetryOfTheRunBefore) {
  // A refused attempt fails at once and leaves a retry pending, while the silent listener keeps
  // the second run's attempt open. A retry left over from the first run would thus fall into the
  // middle of the second.
  qv::test_support::RefusingPort refusing;
  FullBacklogListener silent;
  ASSERT_TRUE(silent.Start());
  qv::test_support::LogCapture log("tcp-test");
  std::mutex mu;
  std::vector<int64_t> starts;
  transport_->SetAttemptTimeOuts(2000, 2000);
  // The starts collected are the first run's attempt, the second run's first and the second run's
  // next, in that order.
  transport_->SetAttemptObserver([&](const std::string&, uint16_t, int64_t start, int) {
    std::lock_guard<std::mutex> lock(mu);
    starts.push_back(start);
  });
  std::list<ServerAddr> first{{"127.0.0.1", refusing.port()}};
  ASSERT_TRUE(transport_->ConnectServer(first));
  // The refused attempt has scheduled its retry 1000 ms after its start.
  ASSERT_TRUE(log.WaitFor("Reconnect after", kWait));
  std::list<ServerAddr> second{{"127.0.0.1", silent.port()}};
  ASSERT_TRUE(transport_->ConnectServer(second));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    {
      // Held only for the look at the list. Keeping the lock during the sleep would block the
      // observer that has to fill it.
      std::lock_guard<std::mutex> lock(mu);
      if (starts.size() >= 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::lock_guard<std::mutex> lock(mu);
  // The second run's next attempt waits for its own attempt time-out.
  EXPECT_GE(starts[2] - starts[1], 2000 - 15);
}

TEST_F(TcpTransportTest, StoppedQueueFailsCallsWithoutThrowing) {
  Connect();
  // Stops the queue under a live connection, so the failures that follow come from the queue and
  // not from a missing peer.
  transport_->StopTaskQueue();
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendFailed);
  // Closing reports success even though the queue has stopped, while sending reports failure.
  EXPECT_TRUE(transport_->CloseConnection());
  std::list<ServerAddr> list = ServerList();
  // Only the absence of an exception is required here; the result is left open.
  EXPECT_NO_THROW(transport_->ConnectServer(list));
  EXPECT_EQ(Send(AccessServer::HeartbeatFrame()), kTcpSendFailed);
}

// Three small frames that the server writes at once, so that they arrive together.
const std::vector<std::string> kPauseFrames = {RawFrame(1, 'a'), RawFrame(2, 'b'), RawFrame(3, 'c')};

void ConnectAndSendInOneWrite(AccessServer& server, TcpTransportImpl& transport, RecordingHandler& handler) {
  transport.RegisteredEvents(&handler);
  std::list<ServerAddr> servers{{"127.0.0.1", server.port()}};
  ASSERT_TRUE(transport.ConnectServer(servers));
  ASSERT_TRUE(handler.WaitFor(Kind::kConnected, 1, kWait));
  ASSERT_TRUE(server.WaitForAccepted(1, kWait));
  ASSERT_TRUE(server.SendRaw(server.LatestConnection(), kPauseFrames[0] + kPauseFrames[1] + kPauseFrames[2]));
}

// A handler that cannot take more frames pauses reading after the frame that
// filled it: nothing more arrives, not even what was read along with it, until
// ResumeReading; then the held frames come in order, with no read event.
TEST(TcpTransportPauseTest, ReadPausedHoldsFramesUntilResumeReading) {
  struct PausingHandler : RecordingHandler {
    std::atomic<bool> paused{false};
    std::atomic<int> whilePaused{0};
    bool ReadPaused() override { return paused; }
    // Full after every frame; marked before the frame is recorded, so a test
    // woken by the record never finds the mark still to come.
    void onMessageV2(std::vector<char>& frame) override {
      if (paused.exchange(true)) ++whilePaused;
      RecordingHandler::onMessageV2(frame);
    }
  };
  AccessServer server;
  ASSERT_TRUE(server.Start());
  PausingHandler handler;
  TcpTransportImpl transport("tcp-test", "pause");
  ASSERT_NO_FATAL_FAILURE(ConnectAndSendInOneWrite(server, transport, handler));
  const std::vector<std::string>& sent = kPauseFrames;
  ASSERT_TRUE(handler.WaitFor(Kind::kFrame, 1, kWait));
  for (size_t delivered = 1; delivered < sent.size(); ++delivered) {
    EXPECT_EQ(handler.Count(Kind::kFrame), delivered);
    handler.paused = false;
    transport.ResumeReading();
    ASSERT_TRUE(handler.WaitFor(Kind::kFrame, delivered + 1, kWait));
  }
  EXPECT_EQ(handler.whilePaused.load(), 0);
  EXPECT_EQ(handler.Frames(), sent);
}

// The receiver may drain and ask to resume before the transport has asked
// whether it is full; reading then goes on by itself and can fill it again.
// The resume that arrives after that finds the handler full once more and
// must read nothing.
TEST(TcpTransportPauseTest, ResumeThatFindsTheHandlerFullAgainReadsNothing) {
  struct DrainingHandler : RecordingHandler {
    TcpTransportImpl* transport = nullptr;
    std::atomic<bool> full{false};
    std::atomic<int> whileFull{0};
    bool ReadPaused() override { return full; }
    void onMessageV2(std::vector<char>& frame) override {
      if (full.exchange(true)) ++whileFull;
      const bool first = Count(Kind::kFrame) == 0;
      RecordingHandler::onMessageV2(frame);
      if (first) {
        // Drained at once, before the transport asks: the resume is queued
        // behind the read that is still going on.
        full = false;
        transport->ResumeReading();
      }
    }
  };
  AccessServer server;
  ASSERT_TRUE(server.Start());
  DrainingHandler handler;
  TcpTransportImpl transport("tcp-test", "pause");
  handler.transport = &transport;
  ASSERT_NO_FATAL_FAILURE(ConnectAndSendInOneWrite(server, transport, handler));
  const std::vector<std::string>& sent = kPauseFrames;
  ASSERT_TRUE(handler.WaitFor(Kind::kFrame, 2, kWait));
  // Tasks run in order: once the close is done, the resume before it is too.
  ASSERT_TRUE(transport.CloseConnection());
  ASSERT_TRUE(server.WaitForClosed(server.LatestConnection(), kWait));
  EXPECT_EQ(handler.whileFull.load(), 0);
  EXPECT_EQ(handler.Frames(), std::vector<std::string>(sent.begin(), sent.begin() + 2));
}

TEST(TcpTransportWakeTest, TasksRunWithoutWaitingForThePump) {
  // A pump period far beyond every deadline here: only the wake-up on
  // submission can make these calls take effect.
  constexpr int kHourMs = 3600 * 1000;
  AccessServer server;
  ASSERT_TRUE(server.Start());
  RecordingHandler handler;
  // The last argument is the pump period in milliseconds, here one hour.
  TcpTransportImpl transport("tcp-test", "wake", kHourMs);
  transport.RegisteredEvents(&handler);
  std::list<ServerAddr> list{{"127.0.0.1", server.port()}};
  // Each step asserts before the next, so a missing wake-up fails here
  // instead of leaving a write waiting for the pump.
  ASSERT_TRUE(transport.ConnectServer(list));
  ASSERT_TRUE(handler.WaitFor(Kind::kConnected, 1, kWait));
  ASSERT_TRUE(server.WaitForAccepted(1, kWait));
  ASSERT_TRUE(transport.CloseConnection());
  // The close has to reach the server before the next connect, so that the disconnect is due to
  // CloseConnection and not to the old connection being replaced.
  ASSERT_TRUE(server.WaitForClosed(server.LatestConnection(), kWait));
  ASSERT_TRUE(transport.ConnectServer(list));
  // Two in total: the handler still holds the first connect.
  ASSERT_TRUE(handler.WaitFor(Kind::kConnected, 2, kWait));
  EXPECT_EQ(transport.SendData("\x02\x00\x00", 3), kTcpSendOk);
  EXPECT_TRUE(server.WaitForFrameCount(1, kWait));
}

// The flags are tested in the order end of file, error, connected. Several can be set at once, and
// a loss must win over connected, or a dead connection would be reported as up. A time-out flag or
// no flag at all leads to no action.
TEST(TcpEventDispatchTest, FirstFlagInOrderDecides) {
  struct Case {
    short what;
    TcpEventAction action;
  };
  const Case cases[] = {
      {BEV_EVENT_EOF | BEV_EVENT_READING, TcpEventAction::kClose},
      {BEV_EVENT_EOF | BEV_EVENT_ERROR, TcpEventAction::kClose},
      {BEV_EVENT_EOF | BEV_EVENT_CONNECTED, TcpEventAction::kClose},
      {BEV_EVENT_ERROR | BEV_EVENT_WRITING, TcpEventAction::kError},
      {BEV_EVENT_ERROR | BEV_EVENT_CONNECTED, TcpEventAction::kError},
      {BEV_EVENT_CONNECTED, TcpEventAction::kConnected},
      {BEV_EVENT_TIMEOUT | BEV_EVENT_READING, TcpEventAction::kIgnore},
      {0, TcpEventAction::kIgnore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyTcpEvent(c.what), c.action) << "flags " << c.what;
  }
}

TEST(TcpTransportFactoryTest, CreatesAndDestroysThroughTheInterface) {
  TcpTransport* transport = CreateTcpTransport("tcp-test", "factory");
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_EQ(transport->SendData("\x02\x00\x00", 3), kTcpSendNoConnection);
  // Objects from the factory are handed back through its counterpart; a null pointer is accepted
  // and does nothing, as the next call shows.
  DestroyTcpTransport(transport);
  DestroyTcpTransport(nullptr);
}

}  // namespace
}  // namespace qv_transport_sdk
