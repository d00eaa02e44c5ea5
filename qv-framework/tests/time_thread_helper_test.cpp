/*
 * Checks the time and thread helpers against values obtained another way: fixed calendar dates,
 * the system clock read just before and after the call, and the kernel's own thread id. Clock
 * tests cannot know the exact answer, so they bracket the helper's reading between two of their
 * own. The zone test changes the process-wide TZ setting for its duration, and the naming test
 * works on a thread of its own so that the test runner's thread keeps its name.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

#include "qv/platform/thread.h"
#include "test_util.h"
#include "utils/thread_helper.h"
#include "utils/time_helper.h"

namespace {

TEST(TimeHelperTest, LocalTimeTextTable) {
  struct Case {
    int y, mo, d, h, mi, s;
    const char* text;
  } cases[] = {
      {2024, 1, 5, 7, 8, 9, "20240105070809"},
      {1999, 12, 31, 23, 59, 59, "19991231235959"},
      {2030, 10, 10, 0, 0, 0, "20301010000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[qv_framework::kLocalTimeStringSize];
    // Filled with non-zero bytes so that a missing terminator shows up as trailing x characters in
    // the string comparison.
    std::memset(buffer, 'x', sizeof(buffer));
    // LocalTime and the formatter both go through the process's time zone, so its offset cancels
    // out and the table needs no fixed zone.
    const auto when = std::chrono::system_clock::to_time_t(qv_test::LocalTime(c.y, c.mo, c.d, c.h, c.mi, c.s));
    EXPECT_EQ(qv_framework::FormatLocalTimeString(buffer, when), 14);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(TimeHelperTest, NowIsFourteenDigits) {
  char buffer[qv_framework::kLocalTimeStringSize];
  EXPECT_EQ(qv_framework::GetLocalTimeString(buffer), 14);
  EXPECT_TRUE(std::regex_match(buffer, std::regex("^20[0-9]{12}$"))) << buffer;
  EXPECT_EQ(qv_framework::GetLocalTimeString(nullptr), 0);
}

TEST(TimeHelperTest, LocalTimeIsTheTimeZonesNotUtc) {
  qv_test::ScopedTimeZone zone(qv_test::kZoneUtcPlus14);
  char buffer[qv_framework::kLocalTimeStringSize];
  // 2024-01-05 12:00:00 UTC is already the 6th at 02:00 there.
  EXPECT_EQ(qv_framework::FormatLocalTimeString(buffer, 1704456000), 14);
  EXPECT_STREQ(buffer, "20240106020000");

  // Read the clock the helper reads: time() can trail system_clock::now()
  // by a tick, so near a second's end the two may name different seconds.
  const auto before = std::chrono::system_clock::from_time_t(std::time(nullptr));
  // Fatal on failure, because the buffer still holds the fixed date from above and comparing it
  // would mislead.
  ASSERT_EQ(qv_framework::GetLocalTimeString(buffer), 14);
  const auto after = std::chrono::system_clock::from_time_t(std::time(nullptr));
  const char* format = "%Y%m%d%H%M%S";
  const std::string now = buffer;
  EXPECT_TRUE(now == qv_test::UtcText(before, qv_test::kUtcPlus14Offset, format) ||
              now == qv_test::UtcText(after, qv_test::kUtcPlus14Offset, format))
      << now << " UTC+14 between " << qv_test::UtcText(before, qv_test::kUtcPlus14Offset, format) << " and "
      << qv_test::UtcText(after, qv_test::kUtcPlus14Offset, format);
}

TEST(TimeHelperTest, SystemTimeIsWallClockMilliseconds) {
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t ms = qv_framework::GetSystemTimeMs();
  const int64_t after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Both bounds are inclusive, since all three readings may fall in the same millisecond.
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
}

TEST(ThreadHelperTest, IdIsTheKernelId) {
  EXPECT_EQ(qv_framework::GetThreadIdNumber(), static_cast<uint32_t>(::syscall(SYS_gettid)));
}

TEST(ThreadHelperTest, DescriptionIsNameDotId) {
  EXPECT_EQ(qv_framework::ThreadDescription("trans_tcp", 4711), "trans_tcp.4711");
  std::string full, kernel;
  uint32_t id = 0;
  std::thread t([&] {
    qv_framework::SetCurrentThreadName("HttpClientManager");
    id = qv_framework::GetThreadIdNumber();
    full = qv_framework::GetCurrentThreadName();
    kernel = qv::platform::KernelThreadName();
  });
  // The thread writes the captured locals without a lock, so they may be read only after this
  // join.
  t.join();
  EXPECT_EQ(full, "HttpClientManager." + std::to_string(id));
  // The name has 17 bytes and the kernel keeps 15, so the final "er" is lost and no id fits.
  EXPECT_EQ(kernel, "HttpClientManag");
}

}  // namespace
