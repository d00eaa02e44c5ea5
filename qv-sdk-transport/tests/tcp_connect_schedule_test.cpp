// The timing of connect runs, scaled down through the configurable time-outs:
// attempt time-outs 3000 -> 10000 ms and the overall 30000 ms become a fifth
// (refusing addresses) or a quarter (an address that never answers).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp/tcp_transport_impl.h"
#include "qv/test_support/access_server.h"
#include "tcp_test_handler.h"

namespace qv_transport_sdk {
namespace {

using qv::test_support::FullBacklogListener;
using qv::test_support::RefusingPort;
using testing::RecordingHandler;
using testing::TcpReport;
using std::chrono::milliseconds;

// Timers may fire a little early on the millisecond clock, and late under
// load; lateness adds up over a run.
constexpr int64_t kEarlyMs = 15;
constexpr int64_t kLateMs = 250;

// One observed connection attempt. The start is a raw clock reading, so it only has meaning as a
// difference from another attempt's start.
struct Attempt {
  uint16_t port;
  int64_t start_ms;
  int timeout_ms;
};

// Collects the attempts a transport announces. The mutex lets the observer append on one thread
// while the test reads on another, and Attempts returns a copy so the caller can iterate without
// the lock.
class ScheduleRecorder {
 public:
  void Attach(TcpTransportImpl& transport) {
    transport.SetAttemptObserver([this](const std::string&, uint16_t port, int64_t start, int timeout) {
      std::lock_guard<std::mutex> lock(mu_);
      attempts_.push_back({port, start, timeout});
    });
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::vector<Attempt> attempts_;
};

// Parses the text of an error report. The builder hands over a raw pointer, which the unique_ptr
// owns. A parse failure is recorded together with the text, but the caller still continues with
// the returned root.
Json::Value ParseReport(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

// Compares starts relative to the first attempt, so offsets begin with 0; an offset of 300 accepts
// 285 to 550 ms. Time-outs must match exactly, and their list needs as many entries as offsets.
// The ASSERT on the count leaves only this function, not the calling test.
void ExpectSchedule(const std::vector<Attempt>& attempts, const std::vector<int64_t>& offsets,
                    const std::vector<int>& timeouts) {
  ASSERT_EQ(attempts.size(), offsets.size());
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "attempt " << i);
    const int64_t at = attempts[i].start_ms - attempts[0].start_ms;
    EXPECT_GE(at, offsets[i] - kEarlyMs);
    EXPECT_LE(at, offsets[i] + kLateMs);
    EXPECT_EQ(attempts[i].timeout_ms, timeouts[i]);
  }
}

TEST(TcpConnectScheduleTest, ThreeRefusingAddresses) {
  RefusingPort a, b, c;
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  ASSERT_NE(c.port(), 0);
  RecordingHandler handler;
  TcpTransportImpl transport("tcp-test", "schedule");
  transport.RegisteredEvents(&handler);
  transport.SetAttemptTimeOuts(600, 2000);
  transport.SetConnectTimeOut(6000);
  ScheduleRecorder recorder;
  recorder.Attach(transport);

  std::list<ServerAddr> list{{"127.0.0.1", a.port()}, {"127.0.0.1", b.port()}, {"127.0.0.1", c.port()}};
  ASSERT_TRUE(transport.ConnectServer(list));
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kError, 1, milliseconds(30000)));

  const auto attempts = recorder.Attempts();
  // The time-out doubles after each pass over the three addresses until the cap: 600, 1200, then
  // 2000 instead of 2400. A refused address is followed by the next one after half its time-out,
  // so the gaps are 300, 600 and 1000 ms. The tenth attempt starts at 5700; an eleventh would fall
  // at 6700, past the overall 6000.
  ExpectSchedule(attempts, {0, 300, 600, 900, 1500, 2100, 2700, 3700, 4700, 5700},
                 {600, 600, 600, 1200, 1200, 1200, 2000, 2000, 2000, 2000});
  // Addresses in list order, rotated after each pass.
  const uint16_t order[] = {a.port(), b.port(), c.port()};
  for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i].port, order[i % 3]) << i;

  const TcpReport r = handler.Snapshot().back();
  EXPECT_EQ(r.code, 64);
  const Json::Value report = ParseReport(r.text);
  // Ten refused attempts plus one closing entry for the overall time-out.
  ASSERT_EQ(report.size(), 11u);
  for (Json::ArrayIndex i = 0; i < 10; ++i) {
    EXPECT_EQ(report[i]["message"].asString(), "connectError");
    EXPECT_EQ(report[i]["error"].asInt(), 16);
    EXPECT_EQ(report[i]["remote"].asString(), "127.0.0.1:" + std::to_string(order[i % 3]));
    EXPECT_TRUE(report[i].isMember("elapse"));
  }
  EXPECT_EQ(report[10]["message"].asString(), "timeOut");
  // The closing entry's elapse counts from the start of the last attempt, not of the run. With
  // that attempt at 5700, an elapse of about 300 gives the expected 6000.
  const int64_t timeout_at = attempts.back().start_ms + report[10]["elapse"].asInt64() - attempts[0].start_ms;
  EXPECT_GE(timeout_at, 6000 - kEarlyMs);
  EXPECT_LE(timeout_at, 6000 + kLateMs);
  EXPECT_EQ(handler.Snapshot().size(), 1u);  // failed attempts are not reported one by one
}

TEST(TcpConnectScheduleTest, OneAddressThatNeverAnswers) {
  FullBacklogListener silent;
  ASSERT_TRUE(silent.Start());
  RecordingHandler handler;
  TcpTransportImpl transport("tcp-test", "schedule");
  transport.RegisteredEvents(&handler);
  transport.SetAttemptTimeOuts(750, 2500);
  transport.SetConnectTimeOut(7500);
  ScheduleRecorder recorder;
  recorder.Attach(transport);

  std::list<ServerAddr> list{{"127.0.0.1", silent.port()}};
  ASSERT_TRUE(transport.ConnectServer(list));
  ASSERT_TRUE(handler.WaitFor(TcpReport::Kind::kError, 1, milliseconds(30000)));

  const auto attempts = recorder.Attempts();
  // With no refusal to cut it short, an attempt uses its whole time-out and the next starts 1 ms
  // later: 0 + 750 + 1 = 751, then 751 + 1500 + 1 = 2252. The doubled value is capped at 2500 from
  // the third attempt on.
  ExpectSchedule(attempts, {0, 751, 2252, 4753, 7254}, {750, 1500, 2500, 2500, 2500});
  const TcpReport r = handler.Snapshot().back();
  EXPECT_EQ(r.code, 64);
  const Json::Value report = ParseReport(r.text);
  // One entry per attempt and no separate closing one, unlike the refusing run: here the overall
  // limit ends an attempt that is still pending.
  ASSERT_EQ(report.size(), 5u);
  for (Json::ArrayIndex i = 0; i < report.size(); ++i) {
    EXPECT_EQ(report[i]["message"].asString(), "timeOut");
    EXPECT_FALSE(report[i].isMember("error"));
  }
  // The last entry is left out because the overall limit cuts it short: started at 7254, it has
  // only about 246 of its 2500 ms before 7500. Writing i + 1 on the left also avoids an unsigned
  // wrap on an empty report.
  for (Json::ArrayIndex i = 0; i + 1 < report.size(); ++i) {
    EXPECT_GE(report[i]["elapse"].asInt64(), attempts[i].timeout_ms - kEarlyMs);
  }
  EXPECT_FALSE(transport.IsConnected());
}

}  // namespace
}  // namespace qv_transport_sdk
