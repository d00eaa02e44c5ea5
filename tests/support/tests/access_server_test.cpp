/*
 * Drives a real access server over loopback TCP with a client that sends and reads raw frames, and
 * checks both the bytes that come back and what the server recorded. Most tests share a fixture
 * that starts a fresh server; its Connect waits until the server has counted the connection, so
 * LatestConnection then names it. Faults are queued before a connect, and connections take them in
 * order. ReadFrame returns frames with their length prefix, which Decode strips. The last two
 * tests cover the refusing and hanging listeners and a listening socket made outside the server.
 */
#include "qv/test_support/access_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "MsgLite.pb.h"

namespace qv::test_support {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Upper bound for things that should happen: a passing wait ends early, so its length costs time
// only on failure. kQuiet, by contrast, is waited out in full.
constexpr milliseconds kWait{5000};
constexpr milliseconds kQuiet{300};  // long enough for a loopback answer that should not come

// Blocking loopback client that reads whole frames with deadlines.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A short write counts as failure too.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until at least n bytes are buffered or the deadline passes.
  // Returns false on time-out; *eof / *err report how the stream ended.
  bool ReadAtLeast(size_t n, milliseconds timeout) {
    // One deadline covers the whole loop, so a peer that trickles bytes cannot stretch the wait by
    // making each poll succeed.
    const auto deadline = Clock::now() + timeout;
    while (buffer_.size() < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or is interrupted goes back to the deadline check, which decides
      // whether to give up.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
      if (got == 0) {
        eof = true;
        return false;
      }
      if (got < 0) {
        error = errno;
        return false;
      }
      // Counts the receives that brought data, which lets a test tell a trickled answer from one
      // that came in one piece.
      ++reads;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  // One whole frame (prefix included); empty on time-out.
  std::string ReadFrame(milliseconds timeout = kWait) {
    if (!ReadAtLeast(1, timeout)) return {};
    for (;;) {
      uint32_t len = 0;
      size_t i = 0;
      // Base-128, lowest seven bits first; a clear top bit marks the last byte. For the bytes AC
      // 02: 0x2C gives 44, then 2 << 7 adds 256, so len is 300, i stops at 1 and total is 1 + 1 +
      // 300 = 302.
      for (; i < buffer_.size() && i < 5; ++i) {
        len |= static_cast<uint32_t>(buffer_[i] & 0x7F) << (7 * i);
        if ((buffer_[i] & 0x80) == 0) break;
      }
      // False when the buffer ran out before the last prefix byte; one more byte is then awaited
      // and the prefix read again from its start. Five bytes that all have the top bit set do not
      // make a frame either, so tests of bad prefixes use ReadAtLeast and TakeBuffered.
      if (i < buffer_.size() && i < 5) {
        const size_t total = i + 1 + len;
        // The time-out applies to each wait, not to the frame as a whole. If it passes here, the
        // partial frame stays in the buffer for a later call.
        if (!ReadAtLeast(total, timeout)) return {};
        std::string frame = buffer_.substr(0, total);
        // Only this frame is removed: bytes of the next one may have come in the same read.
        buffer_.erase(0, total);
        return frame;
      }
      if (!ReadAtLeast(buffer_.size() + 1, timeout)) return {};
    }
  }

  std::string TakeBuffered(size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  bool eof = false;
  int error = 0;
  int reads = 0;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

comm::MsgLite Decode(const std::string& frame) {
  comm::MsgLite msg;
  // Skips the prefix by its continuation bits without checking the length it states; i ends on the
  // last prefix byte, so the message starts at i + 1.
  size_t i = 0;
  while (i < frame.size() && (frame[i] & 0x80)) ++i;
  EXPECT_TRUE(msg.ParseFromString(frame.substr(i + 1)));
  return msg;
}

std::string LoginFrame(uint32_t serial, const std::string& app_key) {
  auth::LoginInner login;
  login.set_authtype(1);
  login.set_appkey(app_key);
  login.set_sig("secret-sig");
  const std::string inner = login.SerializeAsString();
  // The login message has a length prefix of its own inside the body data, besides the one that
  // frames the whole message.
  return AccessServer::MakeFrame(10, serial, 1, AccessServer::Varint(inner.size()) + inner, 0, "TRACE");
}

class AccessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetVerbose(getenv("QV_TEST_VERBOSE") != nullptr);
    ASSERT_TRUE(server_.Start());
  }

  std::unique_ptr<RawClient> Connect() {
    // Read before connecting, because the kernel completes a connect before the server accepts it.
    // Without the wait for before + 1, LatestConnection could still name an earlier client.
    const size_t before = server_.AcceptedCount();
    auto client = std::make_unique<RawClient>(server_.port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(server_.WaitForAccepted(before + 1, kWait));
    return client;
  }

  AccessServer server_;
};

TEST_F(AccessServerTest, EchoesHeartbeatsAndRecordsThem) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
  EXPECT_EQ(client->ReadFrame(), AccessServer::HeartbeatFrame());
  ASSERT_TRUE(server_.WaitForFrameCount(1, kWait));
  const auto frames = server_.Frames();
  EXPECT_EQ(frames[0].kind, ReceivedFrame::Kind::kHeartbeat);
  EXPECT_EQ(frames[0].raw, AccessServer::HeartbeatFrame());
}

TEST_F(AccessServerTest, AnswersLoginWithNestedReplyAndConfiguredCode) {
  // Success and failure codes alike must come back unchanged in the reply's reason. Each code gets
  // a connection of its own and the next serial.
  const uint32_t codes[] = {200, 0, 101009, 100019, 403};
  uint32_t serial = 1;
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    auth::LoginRespInner body;
    body.set_token("tok-" + std::to_string(code));
    body.set_hbrangetimeoutms(20000);
    server_.SetLoginReply(code, body);
    auto client = Connect();
    ASSERT_TRUE(client->Send(LoginFrame(serial, "app")));
    const comm::MsgLite reply = Decode(client->ReadFrame());
    EXPECT_EQ(reply.header().msgtype(), 10u);
    EXPECT_EQ(reply.body().subtype(), 1u);
    EXPECT_EQ(reply.header().serialnumber(), serial);
    EXPECT_EQ(reply.header().reason(), code);
    EXPECT_EQ(reply.header().traceid(), "TRACE");
    const std::string& data = reply.body().data();
    ASSERT_FALSE(data.empty());
    auth::LoginRespInner got;
    // The nested prefix is taken as one byte, which holds while the inner message is below 128
    // bytes; here it is a token of at most ten characters and one number.
    ASSERT_EQ(static_cast<size_t>(data[0]) + 1, data.size());
    ASSERT_TRUE(got.ParseFromString(data.substr(1)));
    EXPECT_EQ(got.token(), body.token());
    EXPECT_EQ(got.hbrangetimeoutms(), 20000u);
    ++serial;
  }
  const auto frames = server_.Frames();
  // The server's record spans connections: five clients with one login each give five frames.
  ASSERT_EQ(frames.size(), std::size(codes));
  EXPECT_TRUE(frames[0].has_login);
  EXPECT_EQ(frames[0].login.appkey(), "app");
  EXPECT_EQ(frames[0].login.sig(), "secret-sig");
}

TEST_F(AccessServerTest, AnswersLogoutAndOtherRequestsWithTheirSerialAndResult) {
  server_.SetLogoutCode(500);
  server_.SetRequestResult(200);
  // A result set for one type wins over the general one: type 21 gets 777 while type 20 still gets
  // 200.
  server_.SetRequestResultFor(21, 777);
  auto client = Connect();
  struct Case {
    uint32_t type, sub, serial, reason;
    std::string data, expect_data;
  };
  // Type 10 with subtype 2 is the logout, answered with the logout code and no data. The other
  // requests get their data back.
  const Case cases[] = {
      {10, 2, 4, 500, "\x00", ""},
      {20, 3, 5, 200, "payload", "payload"},
      {21, 1, 6, 777, "x", "x"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client->Send(AccessServer::MakeFrame(c.type, c.serial, c.sub, c.data)));
    const comm::MsgLite reply = Decode(client->ReadFrame());
    EXPECT_EQ(reply.header().msgtype(), c.type);
    EXPECT_EQ(reply.body().subtype(), c.sub);
    EXPECT_EQ(reply.header().serialnumber(), c.serial);
    EXPECT_EQ(reply.header().reason(), c.reason);
    EXPECT_EQ(reply.body().data(), c.expect_data);
  }
  // A message with serial 0 is not a request: no answer.
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 0, 1, "n")));
  EXPECT_TRUE(client->ReadFrame(kQuiet).empty());
}

// Lean echo (benchmarks): requests of its type come back byte for byte and
// are not recorded; every other frame is handled as before.
TEST_F(AccessServerTest, LeanEchoReturnsItsTypeUnchangedAndLeavesTheRestAlone) {
  server_.SetLeanEcho(20);
  auto client = Connect();
  // More than the client's 65536-byte chunk can hold, so the echo takes at least four receives.
  // Its length also needs a three-byte prefix, as 200000 lies between 2^14 and 2^21.
  const std::string big(200000, 'z');  // a frame that arrives in several reads
  for (const std::string& data : {std::string("payload"), big}) {
    const std::string request = AccessServer::MakeFrame(20, 9, 3, data, 0, "TRACE");
    ASSERT_TRUE(client->Send(request));
    EXPECT_EQ(client->ReadFrame(), request);
  }
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(21, 10, 1, "x")));
  const comm::MsgLite other = Decode(client->ReadFrame());
  EXPECT_EQ(other.header().msgtype(), 21u);
  EXPECT_EQ(other.header().reason(), AccessServer::kSuccess);
  ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
  EXPECT_EQ(client->ReadFrame(), AccessServer::HeartbeatFrame());
  // Two frames are the type 21 request and the heartbeat; the two echoed requests before them must
  // not count.
  ASSERT_TRUE(server_.WaitForFrameCount(2, kWait));
  for (const auto& frame : server_.Frames()) EXPECT_NE(frame.msg_type, 20u);
  EXPECT_EQ(server_.Frames().size(), 2u);
}

TEST_F(AccessServerTest, PushesCarrySerialZeroAndKickOffIsType11Sub1) {
  auto client = Connect();
  const uint64_t id = server_.LatestConnection();
  // Both are sent without a request from the client, and must arrive in the order of the calls.
  ASSERT_TRUE(server_.Push(id, 30, 4, "news"));
  ASSERT_TRUE(server_.KickOff(id));
  comm::MsgLite push = Decode(client->ReadFrame());
  EXPECT_EQ(push.header().serialnumber(), 0u);
  EXPECT_EQ(push.header().msgtype(), 30u);
  EXPECT_EQ(push.body().subtype(), 4u);
  EXPECT_EQ(push.body().data(), "news");
  comm::MsgLite kick = Decode(client->ReadFrame());
  EXPECT_EQ(kick.header().serialnumber(), 0u);
  EXPECT_EQ(kick.header().msgtype(), 11u);
  EXPECT_EQ(kick.body().subtype(), 1u);
  // No connection has this id, so Push reports failure.
  EXPECT_FALSE(server_.Push(id + 100, 30, 4, "none"));
}

TEST_F(AccessServerTest, InflatesCompressedBodies) {
  const std::string text(1000, 'z');
  uLongf size = compressBound(text.size());
  std::string packed(size, '\0');
  // compress takes the buffer's capacity in size and writes the real length back, hence the resize
  // that cuts off the unused tail.
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  packed.resize(size);
  comm::MsgLite msg;
  msg.mutable_header()->set_msgtype(40);
  msg.mutable_header()->set_serialnumber(9);
  // The message is built by hand so that the flag and the body can be set apart from each other,
  // which the second, broken message below relies on.
  msg.mutable_header()->set_compressed(1);
  msg.mutable_body()->set_data(packed);
  const std::string payload = msg.SerializeAsString();
  auto client = Connect();
  ASSERT_TRUE(client->Send(AccessServer::Varint(payload.size()) + payload));
  // A body that claims compression but is not a zlib stream.
  msg.mutable_body()->set_data("not zlib");
  msg.mutable_header()->set_serialnumber(10);
  const std::string bad = msg.SerializeAsString();
  ASSERT_TRUE(client->Send(AccessServer::Varint(bad.size()) + bad));
  ASSERT_TRUE(server_.WaitForFrameCount(2, kWait));
  const auto frames = server_.Frames();
  EXPECT_TRUE(frames[0].compressed);
  EXPECT_TRUE(frames[0].inflate_ok);
  EXPECT_EQ(frames[0].data, text);
  // A body that fails to inflate is still recorded and counted, only marked as such; the wait for
  // two frames depends on that.
  EXPECT_FALSE(frames[1].inflate_ok);
}

TEST_F(AccessServerTest, SplitsCoalescedAndFragmentedInput) {
  auto client = Connect();
  // Over 127 bytes, so the prefix takes two bytes and the byte-wise send below can split the
  // prefix itself as well as the payload.
  const std::string a = AccessServer::MakeFrame(50, 1, 1, std::string(300, 'a'));
  const std::string b = AccessServer::MakeFrame(50, 2, 1, "b");
  // Three frames in one send: the server has to find each boundary from the prefixes alone.
  ASSERT_TRUE(client->Send(a + b + AccessServer::HeartbeatFrame()));
  ASSERT_TRUE(server_.WaitForFrameCount(3, kWait));
  // The kernel may join some of these bytes, but the server must cope with any split and record
  // the same frame as before.
  for (char ch : a) ASSERT_TRUE(client->Send(std::string(1, ch)));
  ASSERT_TRUE(server_.WaitForFrameCount(4, kWait));
  const auto frames = server_.Frames();
  EXPECT_EQ(frames[0].raw, a);
  EXPECT_EQ(frames[1].raw, b);
  EXPECT_EQ(frames[2].kind, ReceivedFrame::Kind::kHeartbeat);
  EXPECT_EQ(frames[3].raw, a);
}

TEST_F(AccessServerTest, ClosesAClientThatSendsABadPrefix) {
  // The first input is a prefix that does not end within five bytes. The second is well formed but
  // states a length of 4294967295, which the server must refuse without waiting for the payload.
  const std::string bad_inputs[] = {std::string(5, '\xFF'), AccessServer::Varint(0xFFFFFFFFu) + "x"};
  for (const auto& bytes : bad_inputs) {
    auto client = Connect();
    const uint64_t id = server_.LatestConnection();
    ASSERT_TRUE(client->Send(bytes));
    ASSERT_TRUE(server_.WaitForClosed(id, kWait));
    // Ids start at 1 and index this list in order of accepting, closed connections included, hence
    // id - 1.
    EXPECT_TRUE(server_.Connections()[id - 1].protocol_error);
  }
  EXPECT_TRUE(server_.Frames().empty());
}

TEST_F(AccessServerTest, FaultsSilenceAndDelay) {
  FaultPlan silent;
  silent.never_reply = true;
  // Heartbeat echoes have a switch of their own, so full silence needs both settings.
  silent.echo_heartbeats = false;
  server_.QueueConnectionFaults(silent);
  {
    auto client = Connect();
    ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
    ASSERT_TRUE(client->Send(LoginFrame(1, "app")));
    ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 2, 1, "x")));
    // Frames are still recorded while the answers are held back. Waiting for all three first shows
    // that the silence is not just a server that has yet to read them.
    ASSERT_TRUE(server_.WaitForFrameCount(3, kWait));
    EXPECT_TRUE(client->ReadFrame(kQuiet).empty());
  }
  FaultPlan late;
  late.reply_delay_ms = 400;
  server_.QueueConnectionFaults(late);
  auto client = Connect();
  // Taken before the send, so the measured span includes the server's whole delay.
  const auto start = Clock::now();
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 3, 1, "x")));
  ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
  // The heartbeat is not delayed, so its echo overtakes the late answer.
  EXPECT_EQ(client->ReadFrame(), AccessServer::HeartbeatFrame());
  EXPECT_EQ(Decode(client->ReadFrame()).header().serialnumber(), 3u);
  // libevent measures from its cached loop time, which may lag a little.
  EXPECT_GE(Clock::now() - start, milliseconds(400 - 20));
}

TEST_F(AccessServerTest, FaultsCloseAndResetAtOnceOrAfterFrames) {
  struct Case {
    const char* name;
    FaultPlan plan;
    bool send_first;
    bool expect_reset;
  };
  FaultPlan close_now, reset_now, close_later, reset_later;
  close_now.on_accept = FaultPlan::OnAccept::kClose;
  reset_now.on_accept = FaultPlan::OnAccept::kReset;
  close_later.close_after_frames = 1;
  reset_later.reset_after_frames = 1;
  const Case cases[] = {{"close at once", close_now, false, false},
                        {"reset at once", reset_now, false, true},
                        {"close after a frame", close_later, true, false},
                        {"reset after a frame", reset_later, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueConnectionFaults(c.plan);
    auto client = Connect();
    const uint64_t id = server_.LatestConnection();
    // The at-once cases send nothing: closing a socket with unread input makes the kernel send a
    // reset, which would blur the difference between close and reset.
    if (c.send_first) {
      ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
    }
    ASSERT_TRUE(server_.WaitForClosed(id, kWait));
    EXPECT_TRUE(client->ReadFrame().empty());
    // ReadFrame comes back empty either way; only the end-of-stream flag or the receive error
    // tells an orderly close from a reset.
    if (c.expect_reset) {
      EXPECT_EQ(client->error, ECONNRESET);
    } else {
      EXPECT_TRUE(client->eof);
    }
  }
}

TEST_F(AccessServerTest, FaultsBadPrefixesOnAccept) {
  FaultPlan malformed, huge;
  malformed.on_accept = FaultPlan::OnAccept::kMalformedPrefix;
  huge.on_accept = FaultPlan::OnAccept::kHugeLength;
  // Two plans wait at once: the first connection takes the malformed prefix, the second the huge
  // length.
  server_.QueueConnectionFaults(malformed);
  server_.QueueConnectionFaults(huge);
  auto first = Connect();
  // Raw reads, because ReadFrame could not return either input: one prefix has no end and the
  // other promises some four billion bytes.
  ASSERT_TRUE(first->ReadAtLeast(5, kWait));
  EXPECT_EQ(first->TakeBuffered(5), std::string(5, '\xFF'));
  auto second = Connect();
  ASSERT_TRUE(second->ReadAtLeast(6, kWait));
  // Four bytes of seven set bits give 28 ones, and 0x0F << 28 fills the top four: a length of
  // 0xFFFFFFFF, with a single payload byte after it.
  EXPECT_EQ(second->TakeBuffered(6), std::string("\xFF\xFF\xFF\xFF\x0F" "x", 6));
  // On demand as well.
  ASSERT_TRUE(server_.SendMalformedPrefix(server_.LatestConnection()));
  ASSERT_TRUE(second->ReadAtLeast(5, kWait));
  EXPECT_EQ(second->TakeBuffered(5), std::string(5, '\xFF'));
}

TEST_F(AccessServerTest, FaultsByteAtATimeAndCoalescing) {
  FaultPlan trickle;
  trickle.byte_at_a_time = true;
  server_.QueueConnectionFaults(trickle);
  {
    auto client = Connect();
    const std::string data(40, 'd');
    ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 1, 1, data)));
    const std::string frame = client->ReadFrame();
    EXPECT_EQ(Decode(frame).body().data(), data);
    EXPECT_GT(client->reads, 1);  // it did not come in one piece
  }
  FaultPlan coalesce;
  // Answers are held until two are ready, then go out together in their order.
  coalesce.coalesce_frames = 2;
  server_.QueueConnectionFaults(coalesce);
  auto client = Connect();
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 1, 1, "a")));
  EXPECT_TRUE(client->ReadFrame(kQuiet).empty());  // held until the second one
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 2, 1, "b")));
  EXPECT_EQ(Decode(client->ReadFrame()).header().serialnumber(), 1u);
  EXPECT_EQ(Decode(client->ReadFrame()).header().serialnumber(), 2u);
  ASSERT_TRUE(client->Send(AccessServer::MakeFrame(20, 3, 1, "c")));
  ASSERT_TRUE(server_.WaitForFrameCount(4, kWait));  // one frame came on the first connection
  // The third answer has no partner, so only a flush releases it. The wait above matters: a flush
  // before the server has handled the request would find nothing held.
  ASSERT_TRUE(server_.FlushCoalesced(server_.LatestConnection()));
  EXPECT_EQ(Decode(client->ReadFrame()).header().serialnumber(), 3u);
}

TEST_F(AccessServerTest, FaultStopReadingHoldsInputUntilLifted) {
  FaultPlan deaf;
  deaf.stop_reading = true;
  server_.QueueConnectionFaults(deaf);
  auto client = Connect();
  ASSERT_TRUE(client->Send(AccessServer::HeartbeatFrame()));
  // This wait is meant to time out: the bytes sit in the socket buffers, unread by the server.
  EXPECT_FALSE(server_.WaitForFrameCount(1, kQuiet));
  // A default plan replaces the old one and reading resumes; the heartbeat already sent must be
  // handled without further input from the client.
  ASSERT_TRUE(server_.SetFaults(server_.LatestConnection(), FaultPlan()));
  ASSERT_TRUE(server_.WaitForFrameCount(1, kWait));
  EXPECT_EQ(client->ReadFrame(), AccessServer::HeartbeatFrame());
}

TEST_F(AccessServerTest, ServerCloseIsSeenAsEndOfStream) {
  auto client = Connect();
  ASSERT_TRUE(server_.CloseConnection(server_.LatestConnection()));
  EXPECT_TRUE(client->ReadFrame().empty());
  EXPECT_TRUE(client->eof);
  // The latest id still names the connection just closed, and closing it again must report
  // failure.
  EXPECT_FALSE(server_.CloseConnection(server_.LatestConnection()));
}

TEST(LoopbackListenersTest, RefusingPortRefusesAndFullBacklogHangs) {
  RefusingPort refusing;
  // Zero would mean that no port was reserved, and the refused connect below would prove nothing.
  ASSERT_NE(refusing.port(), 0);
  RawClient refused(refusing.port());
  EXPECT_FALSE(refused.connected());

  FullBacklogListener full;
  ASSERT_TRUE(full.Start());
  // Non-blocking, since a blocking connect to a full backlog would hang while the kernel retries.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(full.port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  EXPECT_EQ(errno, EINPROGRESS);
  // A connect that succeeds or fails makes the socket ready, so a result of 0 shows that neither
  // has happened.
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, static_cast<int>(kQuiet.count())), 0);  // still pending
  close(fd);
}

// A socket made and kept outside the server (as across a server's kills):
// served as if the server had bound it, and every frame is shown to the
// observer as it comes, before its answer.
TEST(AccessServerSocket, ServesASocketListeningAlreadyAndShowsEachFrameToItsObserver) {
  const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  sockaddr_in sin{};
  // The port stays 0, so the kernel picks a free one, and getsockname below tells which.
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(listen_fd, 8), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  // The connect is queued before any server runs.
  RawClient client(ntohs(sin.sin_port));
  ASSERT_TRUE(client.connected());
  // The kernel's backlog completes the connection and holds these bytes until a server accepts it.
  ASSERT_TRUE(client.Send(AccessServer::MakeFrame(20, 7, 1, "one")));

  // Declared before the server so that they outlive it: the observer refers to both, and is called
  // while the server runs on a thread of its own.
  std::vector<uint32_t> observed;
  std::mutex observed_lock;
  AccessServer server;
  server.SetFrameObserver([&](const ReceivedFrame& f) {
    std::lock_guard<std::mutex> guard(observed_lock);
    observed.push_back(f.serial);
  });
  // The server gets a duplicate descriptor, so closing that one leaves listen_fd open and the
  // socket listening.
  ASSERT_TRUE(server.StartOnListeningSocket(dup(listen_fd)));
  EXPECT_EQ(server.port(), ntohs(sin.sin_port));
  EXPECT_FALSE(client.ReadFrame().empty());  // the answer to serial 7
  {
    std::lock_guard<std::mutex> guard(observed_lock);
    // Read only after the answer has arrived: the observer sees a frame before it is answered, so
    // serial 7 must be there by now.
    EXPECT_EQ(observed, std::vector<uint32_t>{7});
  }
  server.Stop();
  // The socket outlives the server that served it.
  RawClient later(ntohs(sin.sin_port));
  // No server is running now; the connect succeeds because the kernel still queues clients on the
  // socket kept open by listen_fd.
  EXPECT_TRUE(later.connected());
  close(listen_fd);
  EXPECT_FALSE(AccessServer().StartOnListeningSocket(-1));
}

}  // namespace
}  // namespace qv::test_support
