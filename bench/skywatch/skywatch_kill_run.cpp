// The statistics library's transport path through access-server kills, in
// full: records stream in at the library's pace while the access server (a
// child process) is killed with SIGKILL and started again on the same port,
// its answers late, with records under way at every kill. Prints what was
// lost and what was delivered more than once, and exits 1 when a record was
// lost or delivered again after its confirmation.
//   skywatch_kill_run [--kills N] [--records N] [--reply-delay MS] [--interval MS]
//                     [--gap] [--progress] [--server PATH]
// --gap closes the port with each killed server (connects are refused until
// the next one listens) instead of keeping its listening socket open.
// --server names the qv-access-server program (the one built beside this
// program by default).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "LumoraSkyWatchImp.h"
#include "sky_watch_kill_run.h"

namespace {

bool ParseCount(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
  *out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: skywatch_kill_run [--kills N] [--records N] [--reply-delay MS] [--interval MS]\n"
               "                         [--gap] [--progress] [--server PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sw_kill::KillRunOptions options;
  options.server_program = QV_ACCESS_SERVER_BIN;
  options.kills = 100;
  options.records = 10000;
  options.drain_timeout = std::chrono::minutes(15);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (arg == "--gap") {
      options.keep_port = false;
    } else if (arg == "--server" && has_value) {
      options.server_program = argv[++i];
    } else if (arg == "--progress") {
      options.progress = true;
    } else if (arg == "--kills" && has_value && ParseCount(argv[++i], 100000, &v)) {
      options.kills = static_cast<int>(v);
    } else if (arg == "--records" && has_value && ParseCount(argv[++i], 10000000, &v)) {
      options.records = static_cast<int>(v);
    } else if (arg == "--reply-delay" && has_value && ParseCount(argv[++i], 60000, &v)) {
      options.reply_delay_ms = static_cast<int>(v);
    } else if (arg == "--interval" && has_value && ParseCount(argv[++i], 60000, &v)) {
      options.record_interval = std::chrono::milliseconds(v);
    } else {
      return Usage();
    }
  }
  char dir_template[] = "/tmp/skywatch-kill-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::fprintf(stderr, "skywatch_kill_run: no work directory: %s\n", std::strerror(errno));
    return 1;
  }
  options.work_dir = dir_template;

  std::printf("kill run: %d kills, %d records one per %lld ms, answers %d ms late, %s\n", options.kills,
              options.records, static_cast<long long>(options.record_interval.count()), options.reply_delay_ms,
              options.keep_port ? "port kept open across kills" : "port closed with each killed server");
  std::fflush(stdout);
  qv_sky_watch::LumoraSkyWatchImp* stats = qv_sky_watch::LumoraSkyWatchImp::GetSharedInstance();
  const sw_kill::KillRunFigures figures = sw_kill::RunKillRun(stats, options);
  stats->StopStatsHttps(0);
  qv_sky_watch::DestroyLumoraSkyWatchShareInstance();
  std::printf("KILLRUN|%s\n", sw_kill::Describe(figures).c_str());
  std::filesystem::remove_all(dir_template);
  const bool clean = figures.failure.empty() && figures.lost == 0 && figures.again_after_confirmation == 0;
  return clean ? 0 : 1;
}
