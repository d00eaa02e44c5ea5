/*
 * Exercises named loggers from end to end: a test sets a level, attaches a capture, console or
 * daily file sink, writes through the QV_LOG macros and reads the text back. A logger is shared by
 * all callers that use its name, so tests take names of their own, and several detach the sinks
 * they added. The log file clock and the OEM code page are shared as well, and the tests that set
 * them put them back. Setting a file path also clears old files beside it, which later tests check
 * directly. The last tests compare the line formatter with a reference and check scope tracing.
 */
#include "utils/spdlog/logger_helper.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "qv/platform/codepage.h"
#include "test_util.h"
#include "utils/spdlog/daily_file_sink.h"

namespace {

namespace fs = std::filesystem;
using qv_framework::LogSinkKind;

// Asks the sink's own naming function for the path, so the tests follow its rule for placing the
// date. The date is today's local one; tests that fix the log file clock spell out the dated name
// or build it from a tm of their own.
std::string TodayFile(const fs::path& configured) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return qv_framework::DailyFileSink::FileNameFor(configured.string(), local);
}

TEST(LoggerLevelTest, LevelNameTable) {
  const char* names[] = {"verbose", "debug", "info", "warn", "error", "fatal", "none"};
  for (int level = 0; level <= 6; ++level) {
    SCOPED_TRACE(level);
    EXPECT_STREQ(qv_framework::LevelName(level), names[level]);
    EXPECT_EQ(qv_framework::LevelFromName(names[level]), level);
  }
  // Numbers outside 0 to 6, on either side, read as "none" and do not index past the table.
  EXPECT_STREQ(qv_framework::LevelName(7), "none");
  EXPECT_STREQ(qv_framework::LevelName(-1), "none");
}

// Names are compared exactly, with no trimming or folding of case. The logging library's own
// names, such as "trace", "err" and "off", are refused too, and a refused name gives the same
// value as "none".
TEST(LoggerLevelTest, OnlyExactNamesAreAccepted) {
  for (const char* name : {"trace", "warning", "Info", "", " info", "info ", "err", "critical", "off"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qv_framework::LevelFromName(name), qv_framework::kLogLevelNone);
  }
}

TEST(LoggerLevelTest, UnknownNameSilencesTheLogger) {
  const std::string name = "level-unknown";
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "info");
  // This line shows that the capture works, so the later absence of "after" can only come from the
  // level change.
  QV_LOG_INFO(name, "before");
  qv_framework::SetLoggerLevel(name, "Info");
  QV_LOG_ERROR(name, "after");
  const std::string text = capture.Text();
  EXPECT_EQ(qv_test::CountOf(text, "before"), 1u);
  EXPECT_EQ(qv_test::CountOf(text, "after"), 0u);
  // The refused name "Info" turns off both writing and flushing; the logger does not stay at its
  // earlier "info".
  EXPECT_EQ(qv_framework::GetLogger(name)->level(), spdlog::level::off);
  EXPECT_EQ(qv_framework::GetLogger(name)->flush_level(), spdlog::level::off);
}

TEST(LoggerLevelTest, FatalLetsNoSystemLevelThrough) {
  const std::string name = "level-fatal";
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "fatal");
  // Levels 0 to 4 are verbose to error, so a logger set to "fatal" drops even its errors.
  for (int level = 0; level <= 4; ++level) QV_LOG(name, level, "line {}", level);
  EXPECT_EQ(capture.Text(), "");
}

// Because the flush level follows the level, a line that passes is flushed at once. The file tests
// rely on this when they read a file straight after logging, with no flush of their own.
TEST(LoggerLevelTest, LevelAlsoSetsFlushLevel) {
  const std::string name = "level-flush";
  qv_framework::SetLoggerLevel(name, "warn");
  EXPECT_EQ(qv_framework::GetLogger(name)->level(), spdlog::level::warn);
  EXPECT_EQ(qv_framework::GetLogger(name)->flush_level(), spdlog::level::warn);
}

// A logger that was only looked up starts at level off, so attaching a sink is not enough to make
// it write: a level must be set as well. Asking again for the same name gives the same object.
TEST(LoggerTest, LoggerFromGetLoggerWritesNothing) {
  const std::string name = "get-only";
  auto logger = qv_framework::GetLogger(name);
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_EQ(qv_framework::GetLogger(name), logger);
  qv_test::OstreamCapture capture(name);
  QV_LOG_ERROR(name, "nothing {}", 4);
  EXPECT_EQ(capture.Text(), "");
}

TEST(LoggerTest, ConsoleLineMatchesThePattern) {
  const std::string name = "mod|trans";
  qv_framework::SetLoggerLevel(name, "verbose");
  qv_framework::SetLoggerConsole(name, true);
  // The capture redirects the process's standard output itself, so a console sink attached before
  // it is still caught.
  testing::internal::CaptureStdout();
  QV_LOG_INFO(name, "hello {} {}", 42, "world");
  QV_LOG_VERBOSE(name, "v");
  QV_LOG_DEBUG(name, "d");
  QV_LOG_WARN(name, "w");
  QV_LOG_ERROR(name, "e");
  const std::string out = testing::internal::GetCapturedStdout();
  // The line carries the kernel's thread id, as gettid gives it, and not the pthread handle.
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  const std::string stamp = R"(\[\d{2}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])";
  // The first group is the level name and the second the message. The bar in the logger name is
  // escaped here, since it would otherwise split the expression into alternatives.
  const std::regex line("^" + stamp + R"(\[mod\|trans\]\[)" + tid +
                        R"(\]\[(verbose|debug|info|warn|error)\] : (.*) \[logger_helper_test\.cpp:\d+\]$)");
  std::istringstream lines(out);
  std::vector<std::pair<std::string, std::string>> seen;
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    // The whole line has to match, so stray text before or after the pattern fails the test as
    // well. The pairs are collected in order, which also proves that the five lines come out in
    // the order they were logged.
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    seen.emplace_back(m[1], m[2]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"info", "hello 42 world"}, {"verbose", "v"}, {"debug", "d"}, {"warn", "w"}, {"error", "e"}};
  EXPECT_EQ(seen, expected);
}

TEST(LoggerTest, YearIsTwoDigits) {
  const std::string name = "year";
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "info");
  QV_LOG_INFO(name, "x");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[8];
  // tm_year counts from 1900, so 2024 is 124 and the remainder 24 gives "[24-". The search below
  // starts and ends at position 0, which makes it a test for a prefix.
  std::snprintf(year, sizeof(year), "[%02d-", local.tm_year % 100);
  EXPECT_EQ(capture.Text().rfind(year, 0), 0u) << capture.Text();
}

TEST(LoggerTest, LineTimesAndFileDatesAreLocalNotUtc) {
  // The zone is far enough from UTC that a line stamped in UTC would be 14 hours off and could not
  // pass by chance.
  qv_test::ScopedTimeZone zone(qv_test::kZoneUtcPlus14);
  const std::string name = "local-time";
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "info");
  // The line is stamped somewhere between these two readings. Either second is accepted, because
  // the clock may tick over while the line is being written.
  const auto before = std::chrono::system_clock::now();
  QV_LOG_INFO(name, "x");
  const auto after = std::chrono::system_clock::now();
  // "[%C-%m-%d %H:%M:%S" of the line, to the second.
  const std::string stamp = capture.Text().substr(0, 18);
  const char* format = "[%y-%m-%d %H:%M:%S";
  EXPECT_TRUE(stamp == qv_test::UtcText(before, qv_test::kUtcPlus14Offset, format) ||
              stamp == qv_test::UtcText(after, qv_test::kUtcPlus14Offset, format))
      << stamp << " UTC+14 between " << qv_test::UtcText(before, qv_test::kUtcPlus14Offset, format) << " and "
      << qv_test::UtcText(after, qv_test::kUtcPlus14Offset, format);

  // The daily file is named with the local date: noon UTC on the 5th is the
  // 6th there.
  qv_test::TempDir dir;
  // 12:00 UTC plus 14 hours is 02:00 on the 6th, so a file name made from the UTC date would say
  // 2024-01-05. The clock has to be in place before the file is set.
  qv_framework::SetLogFileClock([] { return std::chrono::system_clock::from_time_t(1704456000); });
  qv_framework::SetLoggerFile(name, (dir.path() / "m.log").string());
  QV_LOG_INFO(name, "dated");
  qv_framework::SetLoggerFile(name, "");
  qv_framework::SetLogFileClock(nullptr);
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(dir.path() / "m_2024-01-06.log"), "dated"), 1u);
}

// Switching the console on is idempotent: a second sink would print each line twice. The two kinds
// of sink are counted apart, so switching the console off must not touch the file.
TEST(LoggerTest, ConsoleTwiceLeavesOneSinkAndOffKeepsFile) {
  qv_test::TempDir dir;
  const std::string name = "console-twice";
  qv_framework::SetLoggerFile(name, (dir.path() / "c.log").string());
  qv_framework::SetLoggerConsole(name, true);
  qv_framework::SetLoggerConsole(name, true);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kConsole), 1u);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 1u);
  qv_framework::SetLoggerConsole(name, false);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kConsole), 0u);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 1u);
}

// A sink that fails on every line, as a file sink does on a full disk.
class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { throw spdlog::spdlog_ex("disk full"); }
  void flush_() override { throw spdlog::spdlog_ex("disk full"); }
};

TEST(LoggerTest, FailingSinkDoesNotKeepLinesFromTheOthers) {
  const std::string name = "failing-sink";
  auto failing = std::make_shared<FailingSink>();
  // The failing sink is added before the capture. If its exception ended the logging call, a sink
  // served after it would miss the line; instead the error goes to standard error and the call
  // returns normally.
  qv_framework::AddLoggerSink(name, failing);
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "info");
  testing::internal::CaptureStderr();
  QV_LOG_INFO(name, "still written");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qv_test::CountOf(capture.Text(), "still written"), 1u);
  EXPECT_NE(err.find("disk full"), std::string::npos) << err;
  // The logger can be reached by name after this test, so the sink that throws is taken off it
  // again.
  qv_framework::RemoveLoggerSink(name, failing);
}

TEST(LoggerFileTest, WritesTheDailyFile) {
  qv_test::TempDir dir;
  const std::string name = "file-daily";
  const fs::path configured = dir.path() / "qv-mod-transport-sdk.log";
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, configured.string());
  QV_LOG_INFO(name, "to the file");
  const std::string text = qv_test::ReadFile(TodayFile(configured));
  EXPECT_EQ(qv_test::CountOf(text, "][file-daily]["), 1u);
  EXPECT_EQ(qv_test::CountOf(text, "[info] : to the file [logger_helper_test.cpp:"), 1u);
  // The configured path is only a pattern for the dated name; no file is created under the path
  // itself.
  EXPECT_FALSE(fs::exists(configured));
}

TEST(LoggerFileTest, SecondPathReplacesFirstAndEmptyPathRemoves) {
  qv_test::TempDir dir;
  const std::string name = "file-switch";
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, (dir.path() / "a.log").string());
  // A logger has at most one file sink, so a new path takes the place of the old one and the line
  // is not written to both files.
  qv_framework::SetLoggerFile(name, (dir.path() / "b.log").string());
  QV_LOG_INFO(name, "only b");
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(TodayFile(dir.path() / "a.log")), "only b"), 0u);
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(TodayFile(dir.path() / "b.log")), "only b"), 1u);

  // An empty path is the way to detach the file. The logger keeps its level, and later lines
  // simply have no file to go to.
  qv_framework::SetLoggerFile(name, "");
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 0u);
  QV_LOG_INFO(name, "nowhere");
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(TodayFile(dir.path() / "b.log")), "nowhere"), 0u);
}

TEST(LoggerFileTest, AppendsToAnExistingFile) {
  qv_test::TempDir dir;
  const std::string name = "file-append";
  const fs::path configured = dir.path() / "m.log";
  qv_test::WriteFile(TodayFile(configured), "earlier\n");
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, configured.string());
  QV_LOG_INFO(name, "later");
  const std::string text = qv_test::ReadFile(TodayFile(configured));
  // The earlier text must still be at position 0: the file is opened for appending, so a restart
  // on the same day does not wipe what was logged before it.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_EQ(qv_test::CountOf(text, "later"), 1u);
}

TEST(LoggerFileTest, MissingDirectoryIsReportedAndNotCreated) {
  qv_test::TempDir dir;
  const std::string name = "file-missing";
  const fs::path missing = dir.path() / "no" / "such";
  // The console sink is there to show that a failed file setup leaves the logger's other sinks
  // attached.
  qv_framework::SetLoggerConsole(name, true);
  testing::internal::CaptureStderr();
  qv_framework::SetLoggerFile(name, (missing / "m.log").string());
  const std::string err = testing::internal::GetCapturedStderr();
  // One line comes from the clean-up of old files and one from opening the log file. Neither step
  // creates the missing directories, and no file sink is left behind on the logger.
  EXPECT_EQ(qv_test::CountOf(err, "\n"), 2u) << err;
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 0u);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kConsole), 1u);
  qv_framework::SetLoggerConsole(name, false);
}

TEST(LoggerFileTest, AHugePathReachesStandardErrorBounded) {
  qv_test::TempDir dir;
  const std::string name = "file-huge-path";
  // A single path component of 1048576 bytes is far over what a file system accepts, so both steps
  // fail with "File name too long".
  const std::string huge_dir = (dir.path() / std::string(1 << 20, 'p')).string();
  const std::string path = huge_dir + "/m.log";
  testing::internal::CaptureStderr();
  qv_framework::SetLoggerFile(name, path);
  const std::string err = testing::internal::GetCapturedStderr();
  // The two reasons (old files, the file itself), each naming the path's
  // start and its length.
  EXPECT_EQ(qv_test::CountOf(err, "\n"), 2u) << err.substr(0, 2000);
  // Both lines together stay under 2048 bytes although the path is over a million: the path is cut
  // and its full length given in its place. The length of the directory appears in one of the two
  // lines only.
  EXPECT_LT(err.size(), 2u * 1024u) << err.substr(0, 2000);
  EXPECT_EQ(qv_test::CountOf(err, "(" + std::to_string(huge_dir.size()) + " bytes)"), 1u) << err.substr(0, 2000);
  EXPECT_EQ(qv_test::CountOf(err, "File name too long"), 2u) << err.substr(0, 2000);
  EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 0u);
}

TEST(LoggerFileTest, InjectedClockNamesTheFile) {
  qv_test::TempDir dir;
  const std::string name = "file-clock";
  // The clock is injected before the file is set, so the name takes the date 2024-06-11. Passing
  // nullptr afterwards brings back the real time for the tests that follow.
  qv_framework::SetLogFileClock([] { return qv_test::LocalTime(2024, 6, 11, 12, 0, 0); });
  qv_framework::SetLoggerLevel(name, "info");
  qv_framework::SetLoggerFile(name, (dir.path() / "qv-mod-transport-sdk.log").string());
  QV_LOG_INFO(name, "dated");
  qv_framework::SetLogFileClock(nullptr);
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(dir.path() / "qv-mod-transport-sdk_2024-06-11.log"), "dated"), 1u);
}

// File names here are the bytes of their UTF-8 text, whatever code page the
// text conversions are set to: the file the sink writes and the files the
// clean-up looks for are the same ones.
TEST(LoggerFileTest, NonAsciiPathWorksWithAnOemCodePageSet) {
  // Some literals are split after a hex escape because the escape takes in as many hex digits as
  // follow it: without the split, the "e" of "es" and the "d" of "dule" would become part of the
  // number.
  struct Case {
    const char* name;
    const char* directory;  // below the test's directory; "" for none
    const char* file;
  } cases[] = {
      {"non-ASCII directory", "journ\xC3\xA9" "es", "qv-mod-transport-sdk.log"},
      {"non-ASCII module name", "", "qv-m\xC3\xB6" "dule-transport-sdk.log"},
      {"both", "\xD0\xBB\xD0\xBE\xD0\xB3", "qv-\xC3\xA9t\xC3\xA9-transport-sdk.log"},
  };
  qv::platform::SetOemCodePage("CP1252");  // as QV_OEM_CODEPAGE=CP1252 does
  // A lambda, so that a failed ASSERT returns from one case only: the other cases still run, and
  // so does the reset of the code page at the end of the test.
  auto check = [](const Case& c) {
    qv_test::TempDir dir;
    const fs::path logs = *c.directory ? dir.path() / c.directory : dir.path();
    fs::create_directories(logs);
    const fs::path configured = logs / c.file;
    const std::string name = std::string("oem-path-") + c.name;
    qv_framework::SetLoggerLevel(name, "info");
    testing::internal::CaptureStderr();
    qv_framework::SetLoggerFile(name, configured.string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(qv_framework::CountLoggerSinks(name, LogSinkKind::kFile), 1u);
    QV_LOG_INFO(name, "written");
    const fs::path today = TodayFile(configured);
    ASSERT_TRUE(fs::exists(today)) << today;
    EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(today), "written"), 1u);
    // Nothing was written under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);

    // Once old, the file the sink wrote is the one the clean-up removes:
    // written on 2024-01-01, then set up again (today) 200 hours later.
    qv_framework::SetLogFileClock([] { return qv_test::LocalTime(2024, 1, 1, 12, 0, 0); });
    qv_framework::SetLoggerFile(name, configured.string());
    qv_framework::SetLogFileClock(nullptr);
    QV_LOG_INFO(name, "old");
    qv_framework::SetLoggerFile(name, "");
    std::tm old_date{};
    // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 1 stand for 2024-01-01.
    old_date.tm_year = 2024 - 1900;
    old_date.tm_mon = 0;
    old_date.tm_mday = 1;
    const fs::path old = qv_framework::DailyFileSink::FileNameFor(configured.string(), old_date);
    ASSERT_TRUE(fs::exists(old)) << old;
    // The clean-up goes by the age of the file and not by the date in its name, so the file has to
    // be aged by hand.
    qv_test::SetAge(old, std::chrono::hours(200));
    // Setting the path runs the clean-up, which removes the aged file and leaves today's. The
    // empty path then detaches the sink before the temporary directory goes.
    qv_framework::SetLoggerFile(name, configured.string());
    qv_framework::SetLoggerFile(name, "");
    EXPECT_FALSE(fs::exists(old)) << old;
    EXPECT_TRUE(fs::exists(today));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  // The code page applies to the whole process, so it is reset for the tests after this one.
  qv::platform::SetOemCodePage("");
}

TEST(LoggerFileTest, LogFilePathInADirectory) {
  // One trailing separator of either kind is dropped before "/m.log" is added, so "/" gives
  // "/m.log" and not "//m.log". An empty directory gives an empty path, which SetLoggerFile takes
  // as no file.
  const struct {
    const char* directory;
    const char* path;
  } cases[] = {
      {"/var/log/app", "/var/log/app/m.log"},
      {"/var/log/app/", "/var/log/app/m.log"},
      {"/var/log/app\\", "/var/log/app/m.log"},  // a Windows caller's separator
      {"D:\\logs\\", "D:\\logs/m.log"},
      {"/var/log/a\\b", "/var/log/a\\b/m.log"},  // inside a name it is a character
      {"/", "/m.log"},
      {"\\", "/m.log"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_framework::LogFilePathIn(c.directory, "m.log"), c.path) << c.directory;
}

// A logger whose flush is deferred writes a warning (and everything before
// it) at once, and its other lines soon after without being asked to flush.
TEST(LoggerFileTest, DeferredFlushWritesWarningsAtOnceAndTheRestSoon) {
  qv_test::TempDir dir;
  const std::string name = "file-deferred";
  const fs::path configured = dir.path() / "d.log";
  qv_framework::SetLoggerFlushDeferred(name, true);
  qv_framework::SetLoggerLevel(name, "info");
  // The level is info but the flush level is held at warn, so info lines may wait in the buffer.
  EXPECT_EQ(qv_framework::GetLogger(name)->flush_level(), spdlog::level::warn);
  qv_framework::SetLoggerFile(name, configured.string());
  QV_LOG_INFO(name, "first");
  QV_LOG_WARN(name, "second");
  // "first" was not flushed by itself. The warning's flush writes out what was buffered before it,
  // so both lines can be read here without waiting.
  std::string text = qv_test::ReadFile(TodayFile(configured));
  EXPECT_EQ(qv_test::CountOf(text, "first"), 1u);
  EXPECT_EQ(qv_test::CountOf(text, "second"), 1u);
  QV_LOG_INFO(name, "third");
  // Nothing in the test flushes "third", so the file is polled every 20 ms. The loop ends as soon
  // as the line shows up, and the ten seconds only limit how long a failure takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (qv_test::CountOf(qv_test::ReadFile(TodayFile(configured)), "third") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(TodayFile(configured)), "third"), 1u);

  // Above "warn" the level itself is the flush level; without the deferral,
  // every line is flushed again.
  qv_framework::SetLoggerLevel(name, "error");
  // With the deferral the flush level is the higher of warn and the logger's own level: info gives
  // warn, error gives error.
  EXPECT_EQ(qv_framework::GetLogger(name)->flush_level(), spdlog::level::err);
  qv_framework::SetLoggerFlushDeferred(name, false);
  qv_framework::SetLoggerLevel(name, "info");
  EXPECT_EQ(qv_framework::GetLogger(name)->flush_level(), spdlog::level::info);
  qv_framework::SetLoggerFile(name, "");
}

TEST(OldLogFilesTest, RemovedByAgeAndName) {
  qv_test::TempDir dir;
  // The limit lies between 100 and 200 hours. The name must contain the configured stem and end in
  // its extension: "old-qv-mod-transport-sdk-x.log" goes although it has no date, while ".log.bak"
  // and ".txt" files stay at the same age.
  struct Entry {
    const char* file;
    int age_hours;
    bool kept;
  } entries[] = {
      {"qv-mod-transport-sdk_2024-01-01.log", 200, false},
      {"qv-mod-transport-sdk_2024-01-02.log", 100, true},
      {"other_2024-01-01.log", 200, true},
      {"qv-mod-transport-sdk_2024-01-01.txt", 200, true},
      {"qv-mod-transport-sdk.log.bak", 200, true},
      {"old-qv-mod-transport-sdk-x.log", 200, false},
  };
  for (const auto& e : entries) {
    qv_test::WriteFile(dir.path() / e.file, "x");
    qv_test::SetAge(dir.path() / e.file, std::chrono::hours(e.age_hours));
  }
  // Setting the file is enough to start the clean-up; no line has to be logged.
  qv_framework::SetLoggerFile("old-files", (dir.path() / "qv-mod-transport-sdk.log").string());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(fs::exists(dir.path() / e.file), e.kept);
  }
}

TEST(OldLogFilesTest, ModuleNameIsTakenLiterally) {
  qv_test::TempDir dir;
  // The files are all 300 hours old, well over the 168 passed below, so only the name decides
  // which ones stay.
  struct Entry {
    const char* file;
    bool kept;
  } entries[] = {
      {"a+b(1)[x]_2024-01-01.log", false},  // regex metacharacters in the name
      {"aab(1)[x]_2024-01-01.log", true},
      {"q.v_2024-01-01.log", false},
      {"qXv_2024-01-01.log", true},          // stem "q.v": the dot is no wildcard
  };
  for (const auto& e : entries) {
    qv_test::WriteFile(dir.path() / e.file, "x");
    qv_test::SetAge(dir.path() / e.file, std::chrono::hours(300));
  }
  testing::internal::CaptureStderr();
  // Read as a regular expression, "a+b" would match "aab" and miss the real file. The count of 1
  // shows that each call removes just its own module's file.
  EXPECT_EQ(qv_framework::RemoveOldLogFiles((dir.path() / "a+b(1)[x].log").string(), std::chrono::system_clock::now(),
                                            std::chrono::hours(168), std::cerr),
            1u);
  EXPECT_EQ(qv_framework::RemoveOldLogFiles((dir.path() / "q.v.log").string(), std::chrono::system_clock::now(),
                                            std::chrono::hours(168), std::cerr),
            1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(fs::exists(dir.path() / e.file), e.kept);
  }
}

TEST(OldLogFilesTest, DirectoryPartOfThePathIsNotMatched) {
  qv_test::TempDir dir;
  // The directory has the same name as the module. If the whole path were searched for "mod",
  // every old .log file in it would match, including those of other modules.
  const fs::path logs = dir.path() / "mod";
  fs::create_directory(logs);
  qv_test::WriteFile(logs / "other_2024-01-01.log", "x");
  qv_test::SetAge(logs / "other_2024-01-01.log", std::chrono::hours(300));
  qv_framework::RemoveOldLogFiles((logs / "mod.log").string(), std::chrono::system_clock::now(),
                                  std::chrono::hours(168), std::cerr);
  EXPECT_TRUE(fs::exists(logs / "other_2024-01-01.log"));
}

TEST(OldLogFilesTest, UnreadableEntriesDoNotStopThePass) {
  qv_test::TempDir dir;
  // Directory order is not defined, so five broken links are mixed with five old files: a pass
  // that stopped at a broken entry would most likely return less than 5.
  for (int i = 0; i < 5; ++i) {
    const fs::path dangling = dir.path() / ("m_broken" + std::to_string(i) + ".log");
    fs::create_symlink(dir.path() / "missing-target", dangling);
    const fs::path old = dir.path() / ("m_old" + std::to_string(i) + ".log");
    qv_test::WriteFile(old, "x");
    qv_test::SetAge(old, std::chrono::hours(200));
  }
  fs::create_directory(dir.path() / "m_dir.log");
  // A symlink loop: its status cannot be read at all (ELOOP).
  fs::create_symlink(dir.path() / "m_loop_b.log", dir.path() / "m_loop_a.log");
  // The two links point at each other. The first could be made before its target existed, since
  // creating a symlink does not check the target.
  fs::create_symlink(dir.path() / "m_loop_a.log", dir.path() / "m_loop_b.log");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qv_framework::RemoveOldLogFiles((dir.path() / "m.log").string(), std::chrono::system_clock::now(),
                                            std::chrono::hours(168), std::cerr),
            5u);
  // Entries whose status cannot be read are passed over without a message, and only the five old
  // files are counted as removed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(dir.path() / "m_dir.log"));
}

TEST(OldLogFilesTest, MissingDirectoryIsReportedOnce) {
  // The messages go to the stream passed in, so this test reads them from a string and needs no
  // capture of standard error.
  std::ostringstream err;
  EXPECT_EQ(qv_framework::RemoveOldLogFiles("/nonexistent-qv-dir/m.log", std::chrono::system_clock::now(),
                                            std::chrono::hours(168), err),
            0u);
  EXPECT_EQ(qv_test::CountOf(err.str(), "\n"), 1u);
}

TEST(OldLogFilesTest, NameMatchTable) {
  // The stem may stand anywhere before the extension, and the extension is compared at the end of
  // the name: "a.log_mod.log" matches although ".log" also comes earlier. An empty extension is no
  // wildcard, so "mod_a.log" is refused.
  struct Case {
    const char* file;
    const char* stem;
    const char* ext;
    bool match;
  } cases[] = {
      {"mod_2024-01-01.log", "mod", ".log", true},  {"mod.log", "mod", ".log", true},
      {"xmodx.log", "mod", ".log", true},           {"mod.txt", "mod", ".log", false},
      {"mo.log", "mod", ".log", false},             {"mod", "mod", ".log", false},
      {"modlog", "mod", ".log", false},             {"mod.log.1", "mod", ".log", false},
      {"a.log_mod.log", "mod", ".log", true},       {"mod_a.log", "mod", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(qv_framework::MatchesLogFileName(c.file, c.stem, c.ext), c.match);
  }
}

// The formatter every sink gets writes the lines the logging library's
// pattern formatter writes for kLogPattern, for every kind of message and
// order of times (a second met again, a step back, a new year, midnight).
TEST(LogLineFormatterTest, SameLinesAsThePatternFormatter) {
  qv_test::ScopedTimeZone zone(qv_test::kZoneUtcPlus14);
  // The same two formatters serve the whole loop, so anything ours might carry over from an
  // earlier message would show up as a difference.
  auto ours = qv_framework::MakeLogFormatter();
  auto reference = qv_framework::MakePatternLogFormatter();
  const auto base = qv_test::LocalTime(2024, 12, 31, 23, 59, 58);
  // From 23:59:58, 1000 gives 23:59:59 and 2000 gives midnight of 2025-01-01. The 500 after 1001
  // steps back by a second, 86400123 lands a day later, and the negative step goes back to
  // 22:59:58 in the old year.
  const std::chrono::milliseconds steps[] = {
      std::chrono::milliseconds(0),    std::chrono::milliseconds(7),     std::chrono::milliseconds(999),
      std::chrono::milliseconds(1000), std::chrono::milliseconds(1001),  std::chrono::milliseconds(500),
      std::chrono::milliseconds(2000), std::chrono::milliseconds(2999),  std::chrono::milliseconds(86400123),
      std::chrono::milliseconds(-3600000), std::chrono::milliseconds(2000),
  };
  const std::string long_text(700, 'y');
  // The braces must come out as plain text and not be read as a format string. The 700 characters
  // outgrow the buffer's inline storage, so the case with a heap allocation is covered too.
  const std::string payloads[] = {"", "hello 42 world", "{braces} and {}", "line\nbreak", "\xE4\xB8\xAD", long_text};
  const spdlog::source_loc locations[] = {
      {"/work/src/dir/file_name.cpp", 123, "f"}, {"plain.h", 1, "g"}, {"", 5, "h"}, {"a/b/", 9, "i"},
      {nullptr, 0, nullptr}, {"ignored.cpp", 0, "j"},
  };
  size_t compared = 0;
  for (const auto step : steps) {
    for (int level = 0; level <= 6; ++level) {
      for (size_t i = 0; i < std::size(payloads); ++i) {
        // Adding the level to the index shifts the pairing, so over the seven levels each payload
        // meets all six locations.
        const spdlog::source_loc& where = locations[(static_cast<size_t>(level) + i) % std::size(locations)];
        spdlog::details::log_msg msg(base + step, where, i % 2 ? "sky-watch" : "mod|trans",
                                     static_cast<spdlog::level::level_enum>(level), payloads[i]);
        // The message's constructor fills in the current thread's id. It is replaced with 0 or a
        // seven-digit number, such as 4000977 for index 1, to cover short and long ids.
        msg.thread_id = i == 0 ? 0 : 4000000 + i * 977;
        spdlog::memory_buf_t a, b;
        ours->format(msg, a);
        reference->format(msg, b);
        ASSERT_EQ(std::string(a.data(), a.size()), std::string(b.data(), b.size()));
        ++compared;
      }
    }
  }
  // A copy made with clone() formats alike.
  auto copy = ours->clone();
  spdlog::details::log_msg msg(base, locations[0], "copy", spdlog::level::info, "x");
  spdlog::memory_buf_t a, b;
  copy->format(msg, a);
  reference->format(msg, b);
  EXPECT_EQ(std::string(a.data(), a.size()), std::string(b.data(), b.size()));
  // 11 steps, 7 levels and 6 payloads make 462 comparisons.
  EXPECT_EQ(compared, std::size(steps) * 7 * std::size(payloads));
}

TEST(FunEntryExitLoggerTest, TracesEntryAndExitWithItsOwnLocation) {
  const std::string name = "trace-scope";
  qv_test::OstreamCapture capture(name);
  qv_framework::SetLoggerLevel(name, "verbose");
  { qv_framework::FunEntryExitLogger scope(name, "[T]f"); }
  const std::string text = capture.Text();
  // The numbers are lines of logger_helper.h itself, since the macros expand inside that class.
  // Adding or removing lines above them in the header means changing both numbers here.
  EXPECT_EQ(qv_test::CountOf(text, "[verbose] : [T]f enter [logger_helper.h:268]\n"), 1u) << text;
  EXPECT_EQ(qv_test::CountOf(text, "[verbose] : [T]f leave [logger_helper.h:271]\n"), 1u) << text;
  EXPECT_LT(text.find("enter"), text.find("leave"));
}

TEST(FunEntryExitLoggerTest, SilentAboveVerbose) {
  const std::string name = "trace-silent";
  qv_test::OstreamCapture capture(name);
  // "debug" is one step above verbose, which is enough to drop both the enter and the leave line.
  qv_framework::SetLoggerLevel(name, "debug");
  { qv_framework::FunEntryExitLogger scope(name, "[T] g"); }
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
