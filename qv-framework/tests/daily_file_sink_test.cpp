/*
 * Checks the daily log file sink by logging through a real spdlog logger and reading back the
 * files it leaves in a temporary directory. Most tests pass the sink a clock of their own, so a
 * rotation happens when the test moves the time, not when a day ends. The file name is taken from
 * the date when a file is opened, at creation or at a rotation. The tests that compare file
 * contents flush or close the sink first, because lines wait in a buffer until then.
 */
#include "utils/spdlog/daily_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <sys/stat.h>

#include <atomic>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The date goes before the extension, which starts at the last dot of the last path component:
// "a.b.c" becomes "a.b_2024-06-11.c". A dot that begins the name or stands in a directory starts
// no extension, so for ".log" and "dir.d/name" the date goes at the end.
TEST(DailyFileSinkTest, FileNameTable) {
  std::tm date{};
  // tm_year counts from 1900 and tm_mon from 0, so 124, 5 and 11 mean 11 June 2024.
  date.tm_year = 2024 - 1900;
  date.tm_mon = 5;
  date.tm_mday = 11;
  struct Case {
    const char* configured;
    const char* real;
  } cases[] = {
      {"qv-mod-transport-sdk.log", "qv-mod-transport-sdk_2024-06-11.log"},
      {"/var/log/qv/m.log", "/var/log/qv/m_2024-06-11.log"},
      {"a.b.c", "a.b_2024-06-11.c"},
      {"noext", "noext_2024-06-11"},
      {".log", ".log_2024-06-11"},
      {"dir.d/name", "dir.d/name_2024-06-11"},
      {"dir/.hidden", "dir/.hidden_2024-06-11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(qv_framework::DailyFileSink::FileNameFor(c.configured, date), c.real);
  }
  // A month and a day of one digit are padded with zero: tm_mon 0 and tm_mday 5 give "01-05".
  date.tm_year = 2025 - 1900;
  date.tm_mon = 0;
  date.tm_mday = 5;
  EXPECT_EQ(qv_framework::DailyFileSink::FileNameFor("m.log", date), "m_2025-01-05.log");
}

// Rotation happens at 23:59 and names the new file with the date of that
// moment, so lines from 23:59 until the next 23:59 share one file.
TEST(DailyFileSinkTest, RotatesAtTwentyThreeFiftyNine) {
  qv_test::TempDir dir;
  // The sink's clock reads this variable by reference, so it is declared before the sink and
  // outlives it.
  std::atomic<int64_t> now_s{std::chrono::system_clock::to_time_t(qv_test::LocalTime(2024, 6, 11, 23, 58, 0))};
  auto clock = [&now_s] { return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now_s.load())); };
  auto sink = std::make_shared<qv_framework::DailyFileSink>((dir.path() / "m.log").string(), clock);
  // Only the message and its newline are written, so file contents can be compared exactly.
  sink->set_pattern("%v");
  spdlog::logger logger("daily", sink);
  logger.set_level(spdlog::level::trace);
  // Flushing on trace puts each line in its file at once; the files are read below while the sink
  // is still open.
  logger.flush_on(spdlog::level::trace);

  // The steps run in time order. At 23:59 on 11 June the name is the one already in use, so the
  // first visible change comes at 23:59 on 12 June. The last step skips the rotations of 13 and 14
  // June and gets the date of its own moment, 15 June, not that of a missed rotation.
  struct Step {
    int year, month, day, hour, minute, second;
    const char* line;
    const char* file;
  } steps[] = {
      {2024, 6, 11, 23, 58, 0, "at-2358", "m_2024-06-11.log"},
      {2024, 6, 11, 23, 58, 59, "at-235859", "m_2024-06-11.log"},
      {2024, 6, 11, 23, 59, 0, "at-2359", "m_2024-06-11.log"},
      {2024, 6, 12, 0, 0, 0, "at-0000", "m_2024-06-11.log"},
      {2024, 6, 12, 23, 58, 59, "next-2358", "m_2024-06-11.log"},
      {2024, 6, 12, 23, 59, 0, "next-2359", "m_2024-06-12.log"},
      {2024, 6, 13, 0, 0, 1, "next-0000", "m_2024-06-12.log"},
      {2024, 6, 15, 8, 0, 0, "days-later", "m_2024-06-15.log"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    // The clock moves before the line is logged, since the sink picks the file while it handles a
    // line.
    now_s = std::chrono::system_clock::to_time_t(qv_test::LocalTime(s.year, s.month, s.day, s.hour, s.minute, s.second));
    logger.info(s.line);
    EXPECT_EQ(fs::path(sink->CurrentFileName()).filename().string(), s.file);
  }
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    // The newline is part of the search because "at-2358" also begins "at-235859" and would
    // otherwise be counted twice.
    EXPECT_EQ(qv_test::CountOf(qv_test::ReadFile(dir.path() / s.file), std::string(s.line) + "\n"), 1u);
  }
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "m_2024-06-11.log"), "at-2358\nat-235859\nat-2359\nat-0000\nnext-2358\n");
}

TEST(DailyFileSinkTest, NewFileThatCannotBeOpenedKeepsTheOldOne) {
  qv_test::TempDir dir;
  std::atomic<int64_t> now_s{std::chrono::system_clock::to_time_t(qv_test::LocalTime(2024, 6, 12, 12, 0, 0))};
  auto clock = [&now_s] { return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now_s.load())); };
  auto sink = std::make_shared<qv_framework::DailyFileSink>((dir.path() / "m.log").string(), clock);
  sink->set_pattern("%v");
  // A directory where the next file should be: it cannot be opened.
  fs::create_directory(dir.path() / "m_2024-06-13.log");
  spdlog::logger logger("daily-blocked", sink);
  logger.flush_on(spdlog::level::info);
  std::string reported;
  // spdlog catches what a sink throws and passes the text to this handler, so the failed rotation
  // shows up here and not as an exception from info().
  logger.set_error_handler([&reported](const std::string& text) { reported = text; });
  logger.info("before");
  // The sink opened on 12 June, so a rotation is due by now, and the name for 13 June is the one
  // the directory occupies.
  now_s = std::chrono::system_clock::to_time_t(qv_test::LocalTime(2024, 6, 13, 23, 59, 30));
  logger.info("at rotation");
  EXPECT_NE(reported.find("m_2024-06-13.log"), std::string::npos) << reported;
  // Emptied so that a second report would be seen.
  reported.clear();
  logger.info("after");
  EXPECT_EQ(reported, "");  // reported once, not on every line
  EXPECT_EQ(fs::path(sink->CurrentFileName()).filename().string(), "m_2024-06-12.log");
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "m_2024-06-12.log"), "before\nat rotation\nafter\n");
}

TEST(DailyFileSinkTest, OpensAtCreationAndAppends) {
  qv_test::TempDir dir;
  auto clock = [] { return qv_test::LocalTime(2024, 1, 2, 10, 0, 0); };
  // The day's file already has a line, as after a restart on the same day; opening it with
  // truncation would lose "kept".
  qv_test::WriteFile(dir.path() / "m_2024-01-02.log", "kept\n");
  {
    auto sink = std::make_shared<qv_framework::DailyFileSink>((dir.path() / "m.log").string(), clock);
    EXPECT_TRUE(fs::exists(dir.path() / "m_2024-01-02.log"));
    sink->set_pattern("%v");
    spdlog::logger logger("append", sink);
    logger.info("more");
    logger.flush();
  }
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "m_2024-01-02.log"), "kept\nmore\n");
}

// Between flushes the lines wait in the file's buffer: the writing thread
// makes no system call until the buffer holds kFileBufferBytes.
TEST(DailyFileSinkTest, LinesWaitInTheBufferUntilAFlush) {
  qv_test::TempDir dir;
  auto clock = [] { return qv_test::LocalTime(2024, 1, 2, 10, 0, 0); };
  auto sink = std::make_shared<qv_framework::DailyFileSink>((dir.path() / "m.log").string(), clock);
  sink->set_pattern("%v");
  spdlog::logger logger("buffered", sink);
  // No message has level off, so the logger never flushes by itself here.
  logger.flush_on(spdlog::level::off);
  const std::string line(99, 'x');
  // Each line takes 100 bytes with its newline, and one line fewer than would fit keeps the total
  // below the limit: a buffer of 1000 bytes would get 9 lines, 900 bytes.
  const size_t lines = qv_framework::DailyFileSink::kFileBufferBytes / (line.size() + 1) - 1;
  for (size_t i = 0; i < lines; ++i) logger.info(line);
  const fs::path file = dir.path() / "m_2024-01-02.log";
  // The file exists from the sink's creation, so its size can be asked for before anything is
  // written.
  EXPECT_EQ(fs::file_size(file), 0u);
  logger.flush();
  EXPECT_EQ(fs::file_size(file), lines * (line.size() + 1));
}

// Lines still in the buffer when the file changes belong to the old file.
TEST(DailyFileSinkTest, BufferedLinesStayInTheirDaysFile) {
  qv_test::TempDir dir;
  std::atomic<int64_t> now_s{std::chrono::system_clock::to_time_t(qv_test::LocalTime(2024, 6, 11, 12, 0, 0))};
  auto clock = [&now_s] { return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now_s.load())); };
  auto sink = std::make_shared<qv_framework::DailyFileSink>((dir.path() / "m.log").string(), clock);
  sink->set_pattern("%v");
  spdlog::logger logger("buffered-rotation", sink);
  logger.flush_on(spdlog::level::off);
  logger.info("before");
  // "before" is still unflushed when the time passes the rotation, so the sink has to write it out
  // before it leaves the old file.
  now_s = std::chrono::system_clock::to_time_t(qv_test::LocalTime(2024, 6, 13, 8, 0, 0));
  logger.info("after");
  logger.flush();
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "m_2024-06-11.log"), "before\n");
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "m_2024-06-13.log"), "after\n");
}

// The sink does not create the directory of its file; the constructor throws instead.
TEST(DailyFileSinkTest, MissingDirectoryThrowsAndCreatesNothing) {
  qv_test::TempDir dir;
  EXPECT_THROW(qv_framework::DailyFileSink((dir.path() / "absent" / "m.log").string()), spdlog::spdlog_ex);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

// A log holds what the process saw: a new file is the owner's alone, and a
// link planted at the file's name is refused instead of written through.
TEST(DailyFileSinkTest, NewFileOwnerOnlyAndPlantedLinkRefused) {
  qv_test::TempDir dir;
  auto clock = [] { return qv_test::LocalTime(2024, 1, 2, 10, 0, 0); };
  // With no umask the mode seen below is what the sink itself asks for. The mask belongs to the
  // whole process, so it is put back right after the file is made.
  const mode_t old_mask = umask(0);
  {
    qv_framework::DailyFileSink sink((dir.path() / "m.log").string(), clock);
  }
  umask(old_mask);
  // lstat looks at the name itself and would not follow a link.
  struct stat st = {};
  ASSERT_EQ(lstat((dir.path() / "m_2024-01-02.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  qv_test::WriteFile(dir.path() / "victim", "kept\n");
  // The link has the exact name the sink will derive from "l.log", so opening it would otherwise
  // append to "victim".
  fs::create_symlink(dir.path() / "victim", dir.path() / "l_2024-01-02.log");
  EXPECT_THROW(qv_framework::DailyFileSink((dir.path() / "l.log").string(), clock), spdlog::spdlog_ex);
  EXPECT_EQ(qv_test::ReadFile(dir.path() / "victim"), "kept\n");
}

}  // namespace
