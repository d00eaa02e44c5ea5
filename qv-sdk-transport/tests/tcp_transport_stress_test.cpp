/*
 * Puts the transport under load from several threads and checks order, content and shutdown. The
 * first test gives each writer its own message type and serial sequence, so the frames the server
 * collected can be checked writer by writer whatever their interleaving. The second sends without
 * pause while the main thread connects and closes, accepting the known send results but no other.
 * The last creates and destroys transports without connecting them. In the first two, the writers
 * are joined before the transport they use goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp/tcp_transport_impl.h"
#include "qv/test_support/access_server.h"
#include "tcp_test_handler.h"

namespace qv_transport_sdk {
namespace {

using qv::test_support::AccessServer;
using qv::test_support::ReceivedFrame;
using testing::RecordingHandler;
using testing::TcpReport;
using std::chrono::milliseconds;

constexpr milliseconds kWait{30000};

TEST(TcpTransportStressTest, ConcurrentWritersKeepTheirOrder) {
  AccessServer server;
  ASSERT_TRUE(server.Start());
  RecordingHandler handler;
  TcpTransportImpl transport("tcp-stress", "stress");
  transport.RegisteredEvents(&handler);
  std::list<ServerAddr> list{{"127.0.0.1", server.port()}};
  ASSERT_TRUE(transport.ConnectServer(list));
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kConnected, 1, kWait));

  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kFramesEach = 300;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t i = 1; i <= kFramesEach; ++i) {
        // Message type names the writer, the serial number its sequence;
        // every 25th frame is larger than a socket takes in one write.
        const size_t size = i % 25 == 0 ? 300000 + i : i % 50;
        // Writer 2 sends type 102 filled with 'c'. Its serial 25 carries 300025 bytes and its
        // serial 26 only 26, so a large frame is followed at once by small ones that could
        // overtake it.
        const std::string frame = AccessServer::MakeFrame(100 + w, i, 1, std::string(size, static_cast<char>('a' + w)));
        if (transport.SendData(frame.data(), static_cast<int>(frame.size())) != kTcpSendOk) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(server.WaitForFrameCount(kWriters * kFramesEach, kWait));
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kFrame, kWriters * kFramesEach, kWait));
  std::map<uint32_t, uint32_t> last;
  for (const ReceivedFrame& f : server.Frames()) {
    ASSERT_EQ(f.kind, ReceivedFrame::Kind::kMessage);
    // The map yields 0 for a type not seen before, so each writer must start at serial 1. From
    // there a lost, repeated or swapped frame breaks the step of one.
    EXPECT_EQ(f.serial, last[f.msg_type] + 1) << "writer " << f.msg_type;
    const size_t size = f.serial % 25 == 0 ? 300000 + f.serial : f.serial % 50;
    EXPECT_EQ(f.data, std::string(size, static_cast<char>('a' + f.msg_type - 100))) << "writer " << f.msg_type;
    last[f.msg_type] = f.serial;
  }
}

TEST(TcpTransportStressTest, WritesDuringConnectAndCloseChurn) {
  AccessServer server;
  ASSERT_TRUE(server.Start());
  RecordingHandler handler;
  auto transport = std::make_unique<TcpTransportImpl>("tcp-stress", "churn");
  transport->RegisteredEvents(&handler);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!stop) {
        // The bytes are a length of 2 and two zero bytes. The explicit size is needed because the
        // zeros would end a C string.
        const int rc = transport->SendData("\x02\x00\x00", 3);
        if (rc != kTcpSendOk && rc != kTcpSendFailed && rc != kTcpSendNoConnection) ++unexpected;
        (void)transport->IsConnected();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    std::list<ServerAddr> list{{"127.0.0.1", server.port()}};
    ASSERT_TRUE(transport->ConnectServer(list));
    // Even rounds close an established connection, odd ones close right after asking for it,
    // perhaps in mid-attempt. Round 4 needs at least 3 connects in total, one for each even round
    // so far; odd rounds may have added more.
    if (round % 2 == 0) {
      ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kConnected, round / 2 + 1, kWait));
    }
    ASSERT_TRUE(transport->CloseConnection());
  }
  stop = true;
  // The writers call through the pointer, so they must be gone before reset clears it.
  for (auto& t : writers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  transport.reset();  // joins the loop with connections and timers in any state
}

TEST(TcpTransportStressTest, CreateAndDestroyAtOnce) {
  // Destruction right after construction must still end the loop thread.
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<TcpTransport> transport(CreateTcpTransport("tcp-stress", "quick"));
    if (i % 2) transport->CloseConnection();
  }
}

}  // namespace
}  // namespace qv_transport_sdk
