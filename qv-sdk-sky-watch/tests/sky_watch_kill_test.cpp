// Records stream over the transport path while the access server is killed
// (SIGKILL) and started again on the same port 20 times, its answers 250 ms
// late, records under way at every kill: none is lost, and none reaches a
// server again once the library had its confirmation.
#include <cstdlib>
#include <filesystem>

#include "sky_watch_fixture.h"
#include "sky_watch_kill_run.h"

using namespace sw_test;
using SkyWatchKill = SkyWatchTest;

TEST_F(SkyWatchKill, NoRecordIsLostOrSentAgainAfterItsConfirmationThroughTwentyServerKills) {
  char dir_template[] = "/tmp/skywatch-kill-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  if (const char* d = std::getenv("SKYWATCH_KILL_LOG_DIR")) qv_sky_watch::SetLogPath(d);
  sw_kill::KillRunOptions options;
  options.server_program = QV_ACCESS_SERVER_BIN;
  options.work_dir = dir_template;
  options.kills = 20;
  options.records = 300;
  options.progress = std::getenv("SKYWATCH_KILL_PROGRESS") != nullptr;
  const sw_kill::KillRunFigures figures = sw_kill::RunKillRun(stats, options);
  const std::string figures_text = sw_kill::Describe(figures);
  std::printf("%s\n", figures_text.c_str());
  EXPECT_TRUE(figures.failure.empty()) << figures_text;
  EXPECT_EQ(figures.kills, 20) << figures_text;
  EXPECT_EQ(figures.records, 300) << figures_text;
  EXPECT_EQ(figures.lost, 0u) << figures_text;
  EXPECT_EQ(figures.confirmed, 300u) << figures_text;
  EXPECT_EQ(figures.received, 300u) << figures_text;
  EXPECT_EQ(figures.again_after_confirmation, 0u) << figures_text;
  std::filesystem::remove_all(dir_template);
}
